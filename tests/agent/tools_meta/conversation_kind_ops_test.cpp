#include "agent/tools/meta/conversation_kind_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/definitions/json_codecs.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools::meta {
namespace {

namespace bj = boost::json;
using conversation_kind::ConversationKindRegistry;

std::shared_ptr<const ConversationKindRegistry> builtin() {
  std::unordered_map<std::string, conversation_kind::ConversationKind> map;
  for (auto& k : conversation_kind::loader::load_builtin_kinds()) map.emplace(k.id, k);
  return std::make_shared<ConversationKindRegistry>(std::move(map));
}

ToolResult call(const std::string& json,
                std::shared_ptr<const ConversationKindRegistry> registry = builtin()) {
  ConversationKindOps tool(std::move(registry));
  AgentContext ctx("c1", "me", nullptr);
  boost::asio::io_context io;
  auto f =
      boost::asio::co_spawn(io, execute_tool(tool, bj::parse(json), ctx), boost::asio::use_future);
  io.run();
  return f.get();
}

const std::string kValid = R"({"id":"shop_chat","display_name":"Shop","when_to_use":"shops",
  "lifecycle":{"retention_days":7,"archive_after_idle_days":3},
  "replay":{"strategy":"full"},
  "compaction":{"trigger":{"turn_threshold":10},"strategy":"none","keep_last_n":5}})";

TEST(ConversationKindOps, ListsPresetsSortedAndGetsOneInFull) {
  const auto r = call(R"({"items":[{"type":"list"},{"type":"list","data":null}]})");
  ASSERT_FALSE(r.is_error) << r.content;
  const auto ai = r.content.find("- `ai_chat` (");
  const auto cs = r.content.find("- `customer_service` (");
  const auto slot = r.content.find("- `subagent_slot` (SubAgent 内部对话)\n  when_to_use: ");
  EXPECT_TRUE(ai < cs && cs < slot && slot != std::string::npos) << r.content;
  EXPECT_TRUE(r.content.starts_with(
      "[0] 可选 ConversationKind 预设(选最匹配的填到 conversation_extends):\n\n"));
  EXPECT_NE(r.content.find("新建预设请用 propose 操作。\n\n[1] 可选"), std::string::npos);

  const auto got = call(R"({"items":[{"type":"get","data":{"id":"subagent_slot"}}]})");
  const auto registry = builtin();
  const auto* kind = registry->get("subagent_slot");
  EXPECT_EQ(got.content, "[0] ConversationKind 'subagent_slot' 完整内容:\n```json\n" +
                             util::json::dump_pretty(agent::json::to_value(*kind)) + "\n```");

  EXPECT_EQ(call(R"({"items":[{"type":"list"}]})",
                 std::make_shared<ConversationKindRegistry>(
                     std::unordered_map<std::string, conversation_kind::ConversationKind>{}))
                .content,
            "[0] (尚无 ConversationKind 预设可用,系统应至少装载 builtin 三个)");
}

TEST(ConversationKindOps, FailuresNameTheItemAndStopTheBatch) {
  struct Case {
    std::string items;
    std::string content;
  };
  const std::vector<Case> cases = {
      {R"({"type":"list"},{"type":"get","data":{"id":" ai_chat"}},{"type":"list"})",
       "Error: [1] ConversationKind ' ai_chat' 不存在;可用:["},
      {R"({"type":"propose","data":{"definition":{},"rationale":"  "}})",
       "Error: [0] propose: rationale 必填,要说明为什么现有 preset 不够、retention/compaction "
       "选项的依据"},
      {R"({"type":"propose","data":{"definition":{"id":"x"},"rationale":"r"}})",
       "Error: [0] propose: definition 不是合法 ConversationKind JSON: "},
      {R"({"type":"propose","data":{"definition":)" + kValid.substr(0, kValid.find("\"full\"")) +
           R"("window"},"compaction":{"trigger":{},"strategy":"none","keep_last_n":5}},"rationale":"r"}})",
       "Error: [0] propose: validation 失败: "},
      {R"({"type":"list","data":{}})", "Error: 参数解析失败: items[0].data: invalid type: map"},
      {R"({"type":"get"})", "Error: 参数解析失败: items[0]: missing field `data`"},
  };
  for (const auto& c : cases) {
    const auto r = call(R"({"items":[)" + c.items + "]}");
    EXPECT_TRUE(r.is_error) << c.items;
    EXPECT_TRUE(r.content.starts_with(c.content)) << r.content;
  }
}

TEST(ConversationKindOps, ProposalIsAcknowledgedAndChangesNothing) {
  const auto registry = builtin();
  const auto before = registry->ids().size();
  const auto r = call(R"({"items":[{"type":"propose","data":{"definition":)" + kValid +
                          R"(,"rationale":" why "}}]})",
                      registry);
  EXPECT_EQ(r.content,
            "[0] propose 已收到(id='shop_chat',version=1)。当前版本暂未连接 ApprovalService,待 "
            "wiring 完成后会写 approval_requests 走用户审批流程。\nrationale:  why ");
  EXPECT_EQ(registry->ids().size(), before);
  EXPECT_EQ(registry->get("shop_chat"), nullptr);
  EXPECT_EQ(call(R"({"items":[]})").content, "");
}

}  // namespace
}  // namespace nolva::agent::tools::meta
