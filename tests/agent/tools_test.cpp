#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <set>

#include "agent/tools/guard.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/registry.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools {
namespace {

namespace bj = boost::json;

// A tool whose schema and behaviour the test chooses.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, bj::value schema, std::function<ToolResult(const bj::value&)> run = {})
      : name_(std::move(name)), schema_(std::move(schema)), run_(std::move(run)) {}

  std::string name() const override { return name_; }
  std::string display_name() const override { return "名字 " + name_; }
  std::string description() const override { return "does " + name_; }
  ToolPermission permission() const override { return ToolPermission::Write; }
  bj::value parameters_schema() const override { return schema_; }
  boost::asio::awaitable<ToolResult> execute(bj::value args, const AgentContext&) override {
    co_return run_(args);
  }

 private:
  std::string name_;
  bj::value schema_;
  std::function<ToolResult(const bj::value&)> run_;
};

bj::value items_enum_schema(std::initializer_list<const char*> ops) {
  bj::array e;
  for (const char* op : ops) e.emplace_back(op);
  return bj::object{
      {"type", "object"},
      {"properties",
       bj::object{
           {"items",
            bj::object{{"type", "array"},
                       {"items", bj::object{{"properties",
                                             bj::object{{"type", bj::object{{"enum", e}}}}}}}}}}}};
}

bj::value one_of_schema(std::initializer_list<const char*> ops) {
  bj::array subs;
  for (const char* op : ops) {
    subs.push_back(bj::object{{"properties", bj::object{{"type", bj::object{{"const", op}}}}}});
  }
  return bj::object{
      {"properties", bj::object{{"items", bj::object{{"items", bj::object{{"oneOf", subs}}}}}}}};
}

bj::value op_schema(std::initializer_list<const char*> ops) {
  bj::array e;
  for (const char* op : ops) e.emplace_back(op);
  return bj::object{{"properties", bj::object{{"op", bj::object{{"enum", e}}}}}};
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    add("browser_ops", items_enum_schema({"navigate", "click", "type"}));
    add("skill_ops", one_of_schema({"list", "read", "grep"}));
    add("mcp_ops", op_schema({"list_servers", "list_tools"}));
    add("mcp_call", bj::object{{"type", "object"}});
    add("file_ops", op_schema({"read", "write"}));
  }
  void add(const char* name, bj::value schema) {
    reg_.register_tool(std::make_shared<FakeTool>(name, std::move(schema)));
  }
  // Tool name → the operations its offered schema still names.
  std::map<std::string, std::vector<std::string>> offered(
      std::optional<std::vector<std::string>> wl) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& def : reg_.prune_for_agent_with_whitelist(wl)) {
      EXPECT_EQ(def.at("type"), "function");
      const auto& fn = def.at("function").as_object();
      EXPECT_EQ(fn.begin()->key(), "name");
      out[std::string(fn.at("name").as_string())] = extract_operations(fn.at("parameters"));
    }
    return out;
  }
  ToolRegistry reg_;
};

using Ops = std::vector<std::string>;
using Offer = std::map<std::string, Ops>;

TEST_F(RegistryTest, NoWhitelistOffersEverythingWhole) {
  EXPECT_EQ(offered(std::nullopt).size(), 5u);
  EXPECT_EQ(offered(std::vector<std::string>{}).size(), 5u);
  EXPECT_EQ(offered(std::nullopt)["browser_ops"], (Ops{"navigate", "click", "type"}));
}

TEST_F(RegistryTest, WhitelistPrunesToolsAndOperationsMcpIncluded) {
  logging::LogCapture logs;
  // Only skill_ops is offered unasked; MCP tools need an entry like any other tool.
  EXPECT_EQ(offered(std::vector<std::string>{"nope_ops", " browser_ops"}),
            (Offer{{"skill_ops", {"list", "read", "grep"}}}));
  EXPECT_TRUE(logs.contains("该条被忽略 tool=nope_ops", "agent::tools"));
  EXPECT_TRUE(logs.contains("该条被忽略 tool= browser_ops"));

  EXPECT_EQ(offered(std::vector<std::string>{"browser_ops: type , navigate ", "browser_ops:click",
                                             "mcp_call", "file_ops:"}),
            (Offer{{"browser_ops", {"navigate", "type"}},
                   {"skill_ops", {"list", "read", "grep"}},
                   {"mcp_call", {}},
                   {"file_ops", {"read", "write"}}}));
  EXPECT_TRUE(whitelist_exempt("skill_ops"));
  EXPECT_FALSE(whitelist_exempt("mcp_ops"));
  EXPECT_FALSE(whitelist_exempt("mcp_call"));
  EXPECT_EQ(offered(std::vector<std::string>{"mcp_ops:list_tools"}),
            (Offer{{"mcp_ops", {"list_tools"}}, {"skill_ops", {"list", "read", "grep"}}}));
}

TEST_F(RegistryTest, CutToNothingDropsTheToolFailClosed) {
  logging::LogCapture logs;
  EXPECT_EQ(offered(std::vector<std::string>{"skill_ops:grep"}), (Offer{{"skill_ops", {"grep"}}}));
  EXPECT_EQ(
      offered(std::vector<std::string>{"skill_ops:nothing", "browser_ops:fly", "mcp_ops:zap"}),
      Offer{});
  EXPECT_TRUE(logs.contains("op-filter (oneOf) matched zero ops"));
  EXPECT_TRUE(logs.contains("op-filter (enum) matched zero ops"));
  EXPECT_TRUE(logs.contains("op-filter (top-level `op` enum) matched zero ops"));
}

TEST(SchemaFilter, BothPlacesAreCutAndNonTextValuesGo) {
  bj::value schema = bj::parse(
      R"({"properties":{"op":{"enum":["a",1,"b"]},"items":{"items":{"properties":{"type":{"enum":["a","c",null]}}}}}})");
  const std::string_view keep_a[] = {"a"};
  EXPECT_TRUE(filter_schema_operations(schema, keep_a));
  EXPECT_EQ(
      util::json::dump(schema),
      R"({"properties":{"op":{"enum":["a"]},"items":{"items":{"properties":{"type":{"enum":["a"]}}}}}})");
  const std::string_view keep_b[] = {"b"};
  bj::value again = bj::parse(
      R"({"properties":{"op":{"enum":["a","b"]},"items":{"items":{"properties":{"type":{"enum":["a"]}}}}}})");
  EXPECT_FALSE(filter_schema_operations(again, keep_b));
  EXPECT_TRUE(extract_operations(bj::parse(R"({"type":"object"})")).empty());
}

TEST_F(RegistryTest, LaterRegistrationReplacesAndCatalogueListsOperations) {
  add("file_ops", op_schema({"delete"}));
  EXPECT_EQ(reg_.size(), 5u);
  bool seen = false;
  for (const auto& e : reg_.tool_catalogue()) {
    if (e.at("name") != "file_ops") continue;
    seen = true;
    EXPECT_EQ(
        util::json::dump(e),
        R"({"name":"file_ops","label":"名字 file_ops","description":"does file_ops","operations":["delete"]})");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(reg_.get("missing"), nullptr);
}

struct SkillItem {
  std::string type;
  bj::value data;
  static constexpr std::string_view kRecordName = "SkillItem";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&SkillItem::type>("type").required(), field<&SkillItem::data>("data")};
  }
};

}  // namespace
}  // namespace nolva::agent::tools

namespace nolva::util::json {
template <>
struct Codec<bj::value> {
  static std::string expecting() { return "any value"; }
  static void read(const bj::value& v, bj::value& out, Reader&) { out = v; }
  static bj::value write(const bj::value& v, Writer&) { return v; }
};
}  // namespace nolva::util::json

namespace nolva::agent::tools {
namespace {

TEST(ItemsEnvelope, ReadsItemsAndReportsTheStrictReadersTexts) {
  const auto items =
      parse_items<SkillItem>(bj::parse(R"({"items":[{"type":"read","data":{}}],"x":1})"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, "read");

  struct Case {
    const char* json;
    const char* message;
  };
  for (const auto& c :
       {Case{R"({})", "参数解析失败: missing field `items`"},
        Case{R"({"items":{}})", "参数解析失败: items: invalid type: map, expected a sequence"},
        Case{R"({"items":[{"data":{}}]})", "参数解析失败: items[0]: missing field `type`"},
        Case{R"({"items":[],"items":[]})", "参数解析失败: duplicate field `items`"}}) {
    const auto doc = util::json::parse(c.json);
    ASSERT_TRUE(doc);
    try {
      parse_items<SkillItem>(doc->value, doc->duplicates.get());
      ADD_FAILURE() << c.json;
    } catch (const ToolArgsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

ToolResult run(Tool& tool, bj::value args) {
  boost::asio::io_context io;
  AgentContext ctx("c", "me", nullptr);
  auto fut =
      boost::asio::co_spawn(io, execute_tool(tool, std::move(args), ctx), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(ToolBoundary, ExceptionsBecomeErrorResults) {
  FakeTool throws("boom_ops", bj::object{},
                  [](const bj::value&) -> ToolResult { throw std::runtime_error("disk on fire"); });
  const auto r = run(throws, nullptr);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Error: disk on fire");
  EXPECT_EQ(r.error_kind, types::ToolErrorKind::Internal);

  FakeTool parses("skill_ops", bj::object{}, [](const bj::value& args) {
    parse_items<SkillItem>(args);
    return ToolResult::success("ok");
  });
  EXPECT_EQ(run(parses, bj::object{}).content, "Error: 参数解析失败: missing field `items`");
  EXPECT_EQ(run(parses, bj::parse(R"({"items":[]})")).content, "ok");

  FakeTool odd("odd_ops", bj::object{}, [](const bj::value&) -> ToolResult { throw 42; });
  EXPECT_TRUE(run(odd, nullptr).content.starts_with("Error: "));
}

TEST(ToolDefaults, RiskFollowsPermissionAndElevatedStaysRisky) {
  struct Perm : FakeTool {
    using FakeTool::FakeTool;
    ToolPermission op_permission(const std::optional<std::string>& op) const override {
      if (op == "delete") return ToolPermission::Elevated;
      if (op == "read") return ToolPermission::ReadOnly;
      return ToolPermission::Write;
    }
  } tool("x_ops", bj::object{});
  EXPECT_EQ(tool.op_risk(std::string("read")), (OpRisk{0, 0}));
  EXPECT_EQ(tool.op_risk(std::nullopt), (OpRisk{1, 1}));
  EXPECT_EQ(tool.op_risk(std::string("delete")), (OpRisk{0x0A, 2}));
  EXPECT_FALSE(tool.spends(std::nullopt));
  EXPECT_EQ(call_operation(bj::parse(R"({"items":[{"type":"click"}]})")), "click");
  EXPECT_EQ(call_operation(bj::parse(R"({"op":"list"})")), "list");
  EXPECT_FALSE(call_operation(bj::parse(R"({"items":[{"type":3}]})")));
}

TEST(CallerGuards, OnlyAJsonTrueMainAgentIsRefused) {
  AgentContext ctx("c", "me", nullptr);
  for (const bj::value v : {bj::value(false), bj::value("true"), bj::value(nullptr)}) {
    ctx.metadata["is_main_agent"] = v;
    EXPECT_FALSE(guard::block_main_caller(ctx, "media_ops.upload", {}, "r"));
    EXPECT_FALSE(guard::require_subagent_caller(ctx, "media_ops.upload", {}, "r"));
  }
  ctx.metadata["is_main_agent"] = true;
  const auto blocked =
      guard::block_main_caller(ctx, "media_ops.upload", std::string("uploader"), "对外");
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->is_error);
  EXPECT_EQ(blocked->error_kind, types::ToolErrorKind::PermissionDenied);
  EXPECT_TRUE(
      blocked->content.starts_with("Error: ❌ 角色边界限制：Main AI 不能直接调用对外执行类 action "
                                   "`media_ops.upload`（对外）。\n\n"));
  EXPECT_NE(blocked->content.find(R"(`subagent_ops.spawn { "preset": "uploader" }`)"),
            std::string::npos);
  EXPECT_NE(blocked->content.find(R"("data": {...})"), std::string::npos);

  const auto no_preset = guard::block_main_caller(ctx, "a.b", {}, "r");
  EXPECT_NE(no_preset->content.find("subagent_blueprint.propose {...}"), std::string::npos);

  const auto text = guard::require_subagent_caller(ctx, "conversation_v2_ops.send",
                                                   std::string("auto_reply"), "r");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("❌"));
  EXPECT_NE(text->find(R"(`subagent_ops.spawn{preset:"auto_reply"}`)"), std::string::npos);
  EXPECT_TRUE(text->ends_with("禁止以\"急用\"为由跳过这一层。"));
}

TEST(QueryMatchMode, Words) {
  using query_utils::from_str_opt;
  using query_utils::QueryMatchMode;
  EXPECT_EQ(from_str_opt(std::nullopt), QueryMatchMode::All);
  for (const char* all : {"", "all", "AND", "anything"})
    EXPECT_EQ(from_str_opt(all), QueryMatchMode::All);
  for (const char* any : {"Any ", " OR", "\u3000any\u00a0"})
    EXPECT_EQ(from_str_opt(any), QueryMatchMode::Any);
  EXPECT_EQ(query_utils::mode_name(QueryMatchMode::Any), "any");
}

}  // namespace
}  // namespace nolva::agent::tools
