#include "agent/run/persist.hpp"

#include <gtest/gtest.h>

#include "db/conversations.hpp"
#include "fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::runner::testing {
namespace {

using message::AgentMessage;

class Persistence : public RunFixture {
 protected:
  Persistence()
      : pool_(db::DbPool::open((dir_ / "business.db").string(), db::PoolScope::Business)) {}

  // Wires observation, hands its events to `body`, then closes them.
  void observe(const std::function<void(const RunEvents&)>& body) {
    auto [events, guard] = persist::wire_per_task_observation(
        rt_.executor(), pool_, "slot-1", "identity-1", "agent-1", std::string("Slot"),
        std::string("dispatch-1"), agent_channel_);
    EXPECT_TRUE(guard.has_subscriber);
    body(events);
    events.close();
  }

  std::int64_t runtime_event_rows() {
    auto conn = pool_.get();
    return conn
        ->query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM agent_runtime_events WHERE conversation_id = ?", "slot-1")
        .value_or(0);
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_;
  message::AgentChannel agent_channel_{message::kAgentChannelCapacity};
};

TEST_F(Persistence, ARunBecomesConversationRowsInEventOrder) {
  add_tool("lookup", echo);
  model_->add_turn({false,
                    {text_chunk("先查"), text_chunk("一下"),
                     call_chunk("c1", "lookup", bj::object{{"id", 7}})}});
  model_->add_turn({false, {text_chunk("已完成。")}});
  auto agent_rx = agent_channel_.subscribe();

  observe([&](const RunEvents& events) {
    RunInputs in{runner_, ctx_, memory_, config_, cancel_, events};
    auto result = run_sync(run_query("go", in));
    ASSERT_TRUE(result) << result.error();
  });

  ASSERT_TRUE(nolva::testing::wait_until(
      [&] { return db::conversations::load_active_messages(pool_, "slot-1").size() >= 4; }));
  ASSERT_TRUE(nolva::testing::wait_until([&] { return runtime_event_rows() >= 4; }));
  const auto rows = db::conversations::load_active_messages(pool_, "slot-1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].kind, "message");
  EXPECT_EQ(rows[0].content.value_or(""), "先查一下");  // the two deltas, before the tool use
  EXPECT_EQ(rows[1].kind, "tool_use");
  EXPECT_EQ(rows[2].kind, "tool_result");
  EXPECT_EQ(rows[2].parent_seq, std::optional<std::int64_t>(rows[1].seq));
  EXPECT_EQ(rows[2].dispatch_id.value_or(""), "dispatch-1");
  EXPECT_EQ(rows[3].content.value_or(""), "已完成。");

  // The fan-in tags each event with the task.
  auto first = agent_rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, std::optional<std::string>("dispatch-1"));
}

TEST_F(Persistence, ASubscriberThatFallsBehindLosesNoRows) {
  // Far more events than the broadcast holds, published without a pause.
  constexpr int kEvents = 1000;
  observe([&](const RunEvents& events) {
    for (int i = 0; i < kEvents; ++i) {
      events.publish(AgentMessage{message::Thinking{"step " + std::to_string(i)}});
    }
  });
  ASSERT_TRUE(nolva::testing::wait_until([&] { return runtime_event_rows() == kEvents; }));
  auto conn = pool_.get();
  EXPECT_EQ(conn->query_scalar<std::string>(
                "SELECT payload_json FROM agent_runtime_events ORDER BY id DESC LIMIT 1"),
            std::optional<std::string>("{\"type\":\"thinking\",\"text\":\"step 999\"}"));
}

TEST_F(Persistence, ToolResultRowsFollowTheTextRules) {
  struct Case {
    std::string output;
    std::uint64_t duration;
    bool known_start;
    bool error;
  };
  const std::vector<Case> cases{
      {"Error: bad", 12, true, true}, {"Error", 0, true, false}, {"fine", 0, false, false}};
  observe([&](const RunEvents& events) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      if (cases[i].known_start) {
        events.publish(AgentMessage::tool_call_start(id, "t", bj::object{}));
      }
      events.publish(
          AgentMessage{message::ToolCallResult{id, "t", cases[i].output, cases[i].duration}});
    }
  });
  ASSERT_TRUE(nolva::testing::wait_until(
      [&] { return db::conversations::load_active_messages(pool_, "slot-1").size() == 5; }));
  std::vector<db::conversations::MessageRecord> results;
  for (auto& r : db::conversations::load_active_messages(pool_, "slot-1")) {
    if (r.kind == "tool_result") results.push_back(r);
  }
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto json = bj::parse(results[i].tool_result_json.value_or("{}")).as_object();
    EXPECT_EQ(!json.at("error").is_null(), cases[i].error) << cases[i].output;
    EXPECT_EQ(json.at("duration_ms").is_null(), cases[i].duration == 0) << cases[i].output;
    EXPECT_EQ(results[i].parent_seq.has_value(), cases[i].known_start) << cases[i].output;
  }
}

}  // namespace
}  // namespace nolva::agent::runner::testing
