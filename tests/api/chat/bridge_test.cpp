// The chat event bridge on a real account database: which events become which rows, in
// what order, and what reaches the front-end.
#include <gtest/gtest.h>

#include "../api_fixture.hpp"
#include "api/chat/turn.hpp"
#include "db/conversations.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
namespace msg = agent::message;
using msg::AgentMessage;

class ChatBridgeTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    pool_ = state_.require_account().dbs.business;
    db::conversations::upsert_chat_conversation_with_kind(pool(), "ses_b", "acc1", std::nullopt);
  }
  const db::DbPool& pool() const { return *pool_; }
  std::optional<db::DbPool> pool_;

  // Runs the bridge over `events` to its end; the "AgentEvent" payloads it forwarded
  // on the conversation's channel.
  std::vector<bj::value> bridge(std::vector<AgentMessage> events,
                                std::function<std::optional<chat::ModelRest>()> rest = {}) {
    auto channel = state_.hub->subscribe("ses_b");
    auto queue = agent::runner::make_lossless_queue();
    for (auto& e : events) queue.try_send(std::move(e));
    queue.close();
    runtime::CancellationToken done;
    run(chat::bridge_events(chat::BridgeTarget{pool(), nullptr, "ses_b", state_.hub, rest}, queue,
                            done));
    EXPECT_TRUE(done.is_cancelled());
    std::vector<bj::value> out;
    while (auto m = channel.try_receive()) out.push_back(*m->payload());
    return out;
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r :
         db::conversations::load_active_messages_window(pool(), "ses_b", std::nullopt, 100)) {
      std::string line = r.kind + ":" + r.content.value_or("");
      if (r.message_type) line += "#" + *r.message_type;
      if (r.reasoning_content) line += "|" + *r.reasoning_content;
      if (r.tool_result_json) {
        const auto j = bj::parse(*r.tool_result_json);
        line += "|" + bj::serialize(j.at("error")) + "|" + bj::serialize(j.at("duration_ms")) +
                "|" + (r.parent_seq ? "parent" : "orphan");
      }
      out.push_back(line);
    }
    return out;
  }
};

AgentMessage delta(std::string s) { return AgentMessage{msg::ContentDelta{std::move(s)}}; }
AgentMessage status(std::string s) { return AgentMessage{msg::StatusChange{std::move(s)}}; }

TEST_F(ChatBridgeTest, SegmentsEndAtToolCallsAndTerminalStatus) {
  const auto forwarded = bridge({
      delta("Hel"),
      delta("lo"),
      status("running"),
      AgentMessage::tool_call_start("c1", "file_ops", bj::object{{"op", "read"}}),
      AgentMessage{msg::ToolCallResult{"c1", "file_ops", "Error: no such file", 0}},
      AgentMessage{msg::ToolCallResult{"c9", "file_ops", "error: lower case", 12}},
      AgentMessage{msg::ReasoningDelta{"think"}},
      status("completed"),
      delta("tail"),
      AgentMessage{msg::ContentReplace{"replaced"}},
  });
  const std::vector<std::string> want = {
      "message:Hello",
      "tool_use:",
      R"(tool_result:|"Error: no such file"|null|parent)",
      R"(tool_result:|null|12|orphan)",
      "message:|think",
      "message:replaced",
  };
  EXPECT_EQ(rows(), want);
  ASSERT_EQ(forwarded.size(), 10u);
  EXPECT_EQ(forwarded[0],
            (bj::value{{"type", "content_delta"}, {"delta", "Hel"}, {"conversation_id", "ses_b"}}));
}

TEST_F(ChatBridgeTest, ATurnWithOnlyTextStoresOneRow) {
  bridge({delta("a"), delta("b"), status("completed")});
  EXPECT_EQ(rows(), std::vector<std::string>{"message:ab"});
}

TEST_F(ChatBridgeTest, AFailedTurnKeepsItsTextAndEndsWithTheFailureInTheUsersWords) {
  const auto forwarded = bridge(
      {delta("so far"),
       AgentMessage{msg::Error{"模型调用失败: Network error: Couldn't connect to server", false}},
       status("failed")},
      [] {
        return std::optional<chat::ModelRest>(chat::ModelRest{1'000'000, "Network error: x"});
      });
  const std::string shown = "无法连接到模型服务，请检查网络，或到 设置 → 模型 核对接口地址。";
  EXPECT_EQ(rows(), (std::vector<std::string>{"message:so far", "message:" + shown + "#failed"}));
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[1], (bj::value{{"type", "error"},
                                     {"message", shown},
                                     {"recoverable", false},
                                     {"kind", "network"},
                                     {"retryAt", 1'000'000},
                                     {"conversation_id", "ses_b"}}));
}

TEST_F(ChatBridgeTest, AStoppedTurnKeepsWhatWasStreamedMarkedStopped) {
  struct Case {
    std::vector<AgentMessage> events;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {{delta("half "), delta("done"), status("cancelled"), status("cancelled")},
       {"message:half done#stopped"}},
      {{status("cancelled")}, {"message:#stopped"}},
  };
  for (const auto& c : cases) {
    pool().get()->execute("DELETE FROM conversation_messages");
    bridge(c.events);
    EXPECT_EQ(rows(), c.rows);
  }
}

}  // namespace
}  // namespace nolva::api::test
