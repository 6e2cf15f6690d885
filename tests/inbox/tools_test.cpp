#include <gtest/gtest.h>

#include "inbox/tools/common.hpp"
#include "inbox/tools/event_catalog_ops.hpp"
#include "inbox/tools/inbox_ops.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::inbox::tools {
namespace {

namespace bj = boost::json;

class InboxToolsTest : public ::testing::Test {
 protected:
  InboxToolsTest() : rt_({.io_threads = 2, .blocking_threads = 2}) { rt_.start(); }

  agent::tools::ToolResult call(agent::tools::Tool& tool, std::string_view args,
                                std::optional<std::string> agent = "bot") {
    agent::tools::AgentContext ctx("c1", "account-1", nullptr);
    if (agent) ctx.metadata["agent_id"] = *agent;
    ctx.metadata["trace_id"] = "tr-1";
    return runtime::testing::run(rt_.executor(),
                                 agent::tools::execute_tool(tool, util::json::parse(args)->value, ctx));
  }
  const bj::array& results(const agent::tools::ToolResult& r) { return r.data->at("results").as_array(); }

  nolva::testing::TempDir dir_;
  db::DbPool pool_ = db::DbPool::open((dir_ / "queue.db").string(), db::PoolScope::Queue);
  std::shared_ptr<service::InboxService> service_ = std::make_shared<service::InboxService>(
      std::make_shared<catalog::EventCatalog>(pool_), std::make_shared<store::InboxStore>(pool_));
  runtime::Runtime rt_;
  InboxOps inbox_{service_};
  EventCatalogOps catalog_{service_};
};

TEST_F(InboxToolsTest, InboxBatchRunsInOrderAndReportsPerItem) {
  auto r = call(inbox_, R"({"items":[
      {"type":"deliver","data":{"event_type":"bot.note","title":"A","payload":{"x":1},"source_agent":"evil"}},
      {"type":"delete","data":{}},
      {"type":"list","data":{"states":" unread , ,read"}},
      {"type":"deliver","data":{"event_type":"bot.note","title":"A"}}]})");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, "inbox_ops applied 2/4 item(s); 2 failed — only retry failed items (re-delivering succeeded "
                       "ones produces duplicate cards)");
  const auto& res = results(r);
  EXPECT_EQ(res[0].at("is_new"), true);
  EXPECT_TRUE(res[0].at("catalog_version").is_null());
  EXPECT_EQ(res[1].at("op"), "delete");
  EXPECT_TRUE(std::string_view(res[1].at("error").as_string()).starts_with("items[1] parse failed: unknown variant `delete`"));
  EXPECT_EQ(res[2].at("items").as_array().size(), 1u);
  EXPECT_EQ(res[2].at("items").at(0).at("source_agent"), "bot");
  EXPECT_EQ(res[2].at("items").at(0).at("trace_id"), "tr-1");
  EXPECT_EQ(res[3].at("error"),
            R"(items[3] parse failed: missing field `payload`. You sent: {"type":"deliver","data":{"event_type":"bot.note","title":"A"}})");
  const std::string id(res[0].at("inbox_id").as_string());
  auto acted = call(inbox_, fmt::format(R"({{"items":[{{"type":"mark_acted","data":{{"inbox_id":"{}"}}}},
      {{"type":"mark_acted","data":{{"inbox_id":"{}"}}}}]}})", id, id));
  EXPECT_EQ(results(acted)[0].at("changed"), true);
  EXPECT_EQ(results(acted)[0].at("actor"), "agent:bot");
  EXPECT_EQ(results(acted)[1].at("changed"), false);
  EXPECT_TRUE(call(inbox_, R"({"items":{}})").is_error);
  EXPECT_EQ(call(inbox_, R"({"items":[]})", "").content, "Error: inbox tools require a non-empty agent_id in context");
  EXPECT_EQ(call(inbox_, R"({"items":[]})", std::nullopt).content, "inbox_ops applied 0 item(s)");
}

TEST_F(InboxToolsTest, CatalogToolRegistersForksPatchesAndDeletes) {
  auto r = call(catalog_, R"({"items":[
      {"type":"register_from_template","data":{"template":"product","event_type":"bot.goods","display_name":"Goods"}},
      {"type":"register_from_template","data":{"template":"product","event_type":"other.goods","display_name":"G"}},
      {"type":"fork","data":{"source_event_type":"bot.goods","new_event_type":"bot.goods2","display_name":"Copy"}},
      {"type":"get","data":{"event_type":"bot.goods2"}},
      {"type":"update","data":{"event_type":"bot.goods","base_version":1,"patch":{"description":"d"}}},
      {"type":"search","data":{"query":"goods，copy","match":"ANY"}},
      {"type":"delete","data":{"event_type":"bot.goods2"}}]})");
  const auto& res = results(r);
  EXPECT_EQ(res[0].at("version"), 1);
  EXPECT_EQ(res[0].at("created"), true);
  EXPECT_EQ(res[1].at("error"),
            "invalid event_catalog_ops input: items[1].data.event_type = `other.goods` must start with `bot.`. Try "
            "`bot.goods`.");
  EXPECT_EQ(res[2].at("owner_agent"), "bot");
  EXPECT_EQ(res[3].at("entry").at("display_name"), "Copy");
  EXPECT_EQ(res[4].at("changed_fields"), (bj::array{"description"}));
  EXPECT_EQ(res[4].at("version"), 2);
  EXPECT_EQ(res[5].at("count"), 2);
  EXPECT_EQ(res[5].at("match"), "any");
  EXPECT_EQ(res[6].at("removed"), true);
  auto bad = call(catalog_, R"({"items":[{"type":"register_from_template","data":{"template":"time_series",
      "event_type":"bot.ts","display_name":"T"}}]})");
  EXPECT_EQ(results(bad)[0].at("error"),
            "invalid register_from_template: template `time_series` requires override `metric_name`. Pass it in "
            "`overrides: { \"metric_name\": \"...\" }`.");
  EXPECT_EQ(bad.content, "event_catalog_ops failed all 1 item(s) — see results[].error");
}

TEST(InboxToolHelpersTest, SummarizeCutsOnCharacterBoundaries) {
  EXPECT_EQ(summarize_value(bj::value(std::string(78, 'a'))).size(), 80u);
  const auto cut = summarize_value(bj::value(std::string(76, 'a') + "价格价格"));
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_LE(cut.size(), 80u);
}

}  // namespace
}  // namespace nolva::inbox::tools
