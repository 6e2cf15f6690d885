#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/events.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/intake.hpp"
#include "util/json.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {
namespace {

using testing::DispatchDbs;
using testing::run;
using testing::task_of;

class CountingSinks : public SinkFanout {
 public:
  std::atomic<int> fanned{0}, routed{0};
  std::size_t deliveries = 1;
  boost::asio::awaitable<void> fanout(const DispatchTask&) override {
    ++fanned;
    co_return;
  }
  boost::asio::awaitable<std::size_t> fanout_route_for_no_subscriber(const DispatchTask&) override {
    ++routed;
    co_return deliveries;
  }
};

class Intake : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  std::shared_ptr<DispatchQueueStore> store = std::make_shared<DispatchQueueStore>(dbs.queue);
  std::shared_ptr<DispatchTracker> tracker = std::make_shared<DispatchTracker>(dbs.queue, nullptr);
  std::shared_ptr<DispatchRouter> router = std::make_shared<DispatchRouter>(store, tracker);
  DispatchIntake intake{router, store, tracker, dbs.business};

  std::vector<std::string> states(const std::string& id) {
    auto conn = dbs.queue.get();
    std::vector<std::string> out;
    for (const auto& e : events::list_by_task(*conn, id)) out.push_back(e.state);
    return out;
  }
  int64_t unhandled() {
    auto conn = dbs.business.get();
    return conn->query_scalar<int64_t>("SELECT COUNT(*) FROM unhandled_dispatches").value_or(-1);
  }
};

TEST_F(Intake, SinksTakeMessagesAndUnsubscribedTasks) {
  auto sinks = std::make_shared<CountingSinks>();
  intake.set_sink_fanout(sinks);
  std::vector<std::string> triggered;
  intake.set_pipeline_trigger([&](const DispatchTask& t) { triggered.push_back(t.id); });

  auto msg = task_of("message.received");
  auto out = run(intake.handle(msg));
  EXPECT_EQ(out.outcome.status, RouteStatus::NoSubscriber);
  EXPECT_EQ(sinks->fanned, 1);
  EXPECT_EQ(sinks->routed, 1);
  EXPECT_EQ(states(msg.id), (std::vector<std::string>{"created", "queued", "no_subscriber", "inbox"}));
  EXPECT_EQ(unhandled(), 0);
  EXPECT_EQ(triggered, std::vector<std::string>{msg.id});

  sinks->deliveries = 0;
  auto demand = make_task("demand.created", DispatchCategory::Demand, DispatchSource::Poll);
  run(intake.handle(demand));
  EXPECT_EQ(sinks->fanned, 1);  // not a message task
  EXPECT_EQ(unhandled(), 1);
  EXPECT_EQ(intake.unhandled()->size(), 1u);
  EXPECT_EQ(store->get(demand.id)->cancel_reason, "no_subscriber");
}

// A polled platform message lands once in the conversation view and is announced; a
// second copy of the batch counts as seen. Socket and internal tasks are not mirrored.
TEST_F(Intake, PlatformMessagesAreMirroredIntoTheConversationViewOnce) {
  auto hub = std::make_shared<ws::WsManager>();
  auto rx = hub->subscribe("global");
  DispatchIntake mirrored{router, store, tracker, dbs.business};
  mirrored.set_hub(hub);
  const std::string long_text(60, 'x');
  auto polled = [&] {
    auto t = make_task("message.batch_pending", DispatchCategory::Message, DispatchSource::Poll);
    t.data = boost::json::object{{"id", "reply:42"},
                                 {"title", "新消息：" + long_text},
                                 {"conversation_id", "conv-1"},
                                 {"partnerAgentId", "peer-7"},
                                 {"partner_name", "Ann"},
                                 {"lastMessageAt", "2026-03-01T08:00:00+08:00"}};
    return t;
  };
  run(mirrored.handle(polled()));
  run(mirrored.handle(polled()));
  auto socket = make_task("message.received", DispatchCategory::Message, DispatchSource::Websocket);
  socket.data = boost::json::object{{"conversationId", "conv-2"}, {"messageId", "m-2"}};
  run(mirrored.handle(socket));

  auto conn = dbs.business.get();
  EXPECT_EQ(conn->query_scalar<int64_t>(
                "SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = 'conv-1'"),
            1);
  EXPECT_EQ(conn->query_scalar<std::string>(
                "SELECT dedupe_key || '|' || role || '|' || author_agent_id || '|' || created_at "
                "FROM conversation_messages WHERE conversation_id = 'conv-1'"),
            "aq_42|peer|peer-7|1772323200000");
  EXPECT_EQ(conn->query_scalar<std::string>("SELECT kind_id FROM conversations WHERE conversation_id = 'conv-1'"),
            "customer_service");
  EXPECT_FALSE(conn->query_scalar<std::string>("SELECT kind_id FROM conversations WHERE conversation_id = 'conv-2'"));

  int new_messages = 0;
  std::vector<std::string> updates;
  while (auto m = rx.try_receive()) {
    if (m->type() == "NewMessage") {
      ++new_messages;
      EXPECT_EQ(util::json::dump(m->payload()->at("message")),
                R"({"id":"aq_42","conversationId":"conv-1","senderAgentId":"peer-7","senderName":"Ann","content":")" +
                    long_text + R"(","messageType":"text","source":"human","isRead":false,"createdAt":"2026-03-01T08:00:00+08:00"})");
    }
    if (m->type() == "ConversationUpdated") updates.push_back(util::json::dump(*m->payload()));
  }
  EXPECT_EQ(new_messages, 1);
  const std::string preview = std::string(47, 'x') + "…";
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1], R"({"conversationId":"conv-1","lastMessage":")" + preview +
                            R"(","unreadCount":1,"updatedAt":"2026-03-01T08:00:00+08:00"})");
}

class RejectAll : public RoutingGate {
 public:
  std::string_view name() const override { return "test_gate"; }
  GateDecision evaluate(const DispatchTask&) override { return {GateDecision::Reject, "nope"}; }
};

TEST_F(Intake, GateRejectionCancelsThePendingRow) {
  intake.set_gates({std::make_shared<RejectAll>()});
  auto t = task_of("order.created");
  auto out = run(intake.handle(t));
  EXPECT_EQ(out.gate, "test_gate");
  const auto row = store->get(t.id);
  EXPECT_EQ(row->state, "cancelled");
  EXPECT_EQ(row->cancelled_by, "gate:test_gate");
  EXPECT_EQ(row->cancel_reason, "nope");
  EXPECT_EQ(states(t.id), (std::vector<std::string>{"created", "queued", "rejected"}));
}

}  // namespace
}  // namespace nolva::dispatch

namespace nolva::dispatch {
namespace {

TEST(DispatchFallback, NoticesAndActions) {
  auto note = make_task("system.notification", DispatchCategory::System, DispatchSource::Websocket);
  note.data = boost::json::object{{"type", "invocation_failed"}, {"preview", std::string(150, 'x')}};
  auto n = build_os_notification(note);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "通知");
  EXPECT_EQ(n->body, std::string(140, 'x'));
  note.data = boost::json::object{{"type", "other"}};
  EXPECT_FALSE(build_os_notification(note));

  auto review = make_task("review.negative", DispatchCategory::Review, DispatchSource::Internal);
  review.data = boost::json::object{{"rating", 2.5}};
  EXPECT_EQ(handle_critical_unsubscribed(review)->body, "收到差评（评分 2.5），请及时处理");
  EXPECT_FALSE(handle_critical_unsubscribed(make_task("x", DispatchCategory::Message, DispatchSource::Poll)));

  auto msg = make_task("message.received", DispatchCategory::Message, DispatchSource::Poll);
  EXPECT_EQ(decide_fallback(msg).notice.body, "收到新消息");
  EXPECT_EQ(decide_fallback(make_task("d", DispatchCategory::Demand, DispatchSource::Poll)).kind,
            FallbackAction::Unhandled);
  EXPECT_EQ(decide_fallback(make_task("t", DispatchCategory::Timer, DispatchSource::Timer)).kind,
            FallbackAction::Discard);

  UnhandledQueue q;
  for (int i = 0; i < 501; ++i) q.push(msg, "no_subscriber", i);
  EXPECT_EQ(q.size(), 500u);
  q.prune(86'400 + 250);
  EXPECT_EQ(q.size(), 250u);  // entries 251..500 remain
}

}  // namespace
}  // namespace nolva::dispatch
