#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/events.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/intake.hpp"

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
  auto order = task_of("order.created");
  run(intake.handle(order));
  EXPECT_EQ(sinks->fanned, 1);  // not a message task
  EXPECT_EQ(unhandled(), 1);
  EXPECT_EQ(store->get(order.id)->cancel_reason, "no_subscriber");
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
