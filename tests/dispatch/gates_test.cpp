#include <gtest/gtest.h>

#include "db/conversations.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/gates.hpp"
#include "dispatch/router.hpp"

namespace nolva::dispatch {
namespace {

using testing::DispatchDbs;
using testing::task_of;

TEST(DispatchGates, AutoReplyGate) {
  DispatchDbs dbs;
  AutoReplyGate gate(dbs.business);
  auto msg = task_of("message.received");
  msg.data = boost::json::object{{"conversationId", "c1"}};
  EXPECT_TRUE(gate.matches(msg));
  EXPECT_FALSE(gate.matches(task_of("message.received", DispatchSource::Internal)));
  EXPECT_FALSE(gate.matches(task_of("order.created")));

  EXPECT_EQ(gate.evaluate(msg).kind, GateDecision::DeliverToInbox);  // no setting
  auto set = [&](const char* value) {
    auto conn = dbs.business.get();
    conn->execute(
        "INSERT INTO config (key, value) VALUES ('auto_reply_config', ?1) ON CONFLICT(key) DO "
        "UPDATE SET value = excluded.value",
        value);
  };
  set(R"({"enabled":"true"})");
  EXPECT_EQ(gate.evaluate(msg).kind, GateDecision::DeliverToInbox);
  set(R"({"enabled":true})");
  EXPECT_EQ(gate.evaluate(msg).kind, GateDecision::Pass);
  db::conversations::set_auto_reply(dbs.business, "c1", false);
  EXPECT_EQ(gate.evaluate(msg).kind, GateDecision::DeliverToInbox);
  msg.data = boost::json::object{{"conversationId", ""}};
  EXPECT_EQ(gate.evaluate(msg).kind, GateDecision::Pass);
}

TEST(DispatchGates, DerivedFollowUps) {
  auto complaint = task_of("message.reply_needed").with_conversation("c1");
  complaint.data = boost::json::object{{"content", "I want a REFUND now"}};
  auto derived = derive_tasks(complaint);
  ASSERT_EQ(derived.size(), 1u);
  EXPECT_EQ(derived[0].task_type, "message.escalated");
  EXPECT_EQ(derived[0].causation_id, complaint.id);
  EXPECT_EQ(derived[0].trace_id, complaint.trace_id);
  EXPECT_EQ(derived[0].conversation_id, "c1");
  EXPECT_EQ(derived[0].source, DispatchSource::Internal);

  auto review = task_of("review.received");
  for (auto [rating, n] : std::vector<std::pair<boost::json::value, std::size_t>>{
           {2, 1u}, {2.5, 0u}, {"1", 0u}, {1.0, 1u}}) {
    review.data = boost::json::object{{"rating", rating}};
    EXPECT_EQ(derive_tasks(review).size(), n) << boost::json::serialize(rating);
  }
  EXPECT_TRUE(derive_tasks(task_of("order.created")).empty());
}

TEST(DispatchGates, RouterDeliversDerivedTasksToo) {
  DispatchDbs dbs;
  auto store = std::make_shared<DispatchQueueStore>(dbs.queue);
  DispatchRouter router(store, nullptr);
  auto inbox = PriorityInbox::with_capacities(8, 8, 8);
  DispatchSubscription s;
  s.task_types = {"message.escalated"};
  s.lanes = {DispatchLane::Agent, DispatchLane::Business};
  router.register_subscriber("care", s, inbox);
  auto complaint = task_of("message.reply_needed");
  complaint.data = boost::json::object{{"content", "投诉"}};
  store->enqueue(complaint);
  auto out = testing::run(router.route(complaint));
  EXPECT_EQ(out.status, RouteStatus::NoSubscriber);
  auto got = inbox.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->task_type, "message.escalated");
}

}  // namespace
}  // namespace nolva::dispatch

namespace nolva::dispatch {
namespace {

struct RecordingChat : ChatTurnTrigger {
  std::vector<std::string> turns;
  void trigger(const std::string& conversation, const std::string& message,
               const std::optional<std::string>&) override {
    turns.push_back(conversation + ":" + message);
  }
};

TEST(DispatchSystemHandlers, SystemTasksNeverReachAgents) {
  testing::DispatchDbs dbs;
  DispatchRouter router(std::make_shared<DispatchQueueStore>(dbs.queue), nullptr);
  auto inbox = PriorityInbox::with_capacities(8, 8, 8);
  DispatchSubscription all;
  all.task_types = {"*"};
  all.lanes = {DispatchLane::Agent, DispatchLane::Business, DispatchLane::System};
  router.register_subscriber("a", all, inbox);
  auto chat = std::make_shared<RecordingChat>();
  router.set_triggers({nullptr, chat});

  auto turn = make_task("agent.chat_turn", DispatchCategory::System, DispatchSource::Internal);
  turn.conversation_id = "c1";
  turn.data = boost::json::object{{"message", "hi"}};
  EXPECT_EQ(testing::run(router.route(turn)).status, RouteStatus::SystemHandled);
  EXPECT_EQ(chat->turns, std::vector<std::string>{"c1:hi"});

  auto plan = make_task("agent.run_plan", DispatchCategory::System, DispatchSource::Internal);
  EXPECT_EQ(testing::run(router.route(plan)).status, RouteStatus::SystemHandled);  // dropped
  turn.id = new_dispatch_id();
  turn.data = boost::json::object{{"message", 5}};
  EXPECT_EQ(testing::run(router.route(turn)).status, RouteStatus::SystemHandled);
  EXPECT_EQ(chat->turns.size(), 1u);
  EXPECT_FALSE(inbox.try_take());
}

}  // namespace
}  // namespace nolva::dispatch
