#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dispatch/events.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/service.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {
namespace {

using nolva::testing::wait_until;
using testing::DispatchDbs;
using testing::run;
using testing::task_of;

DispatchOptions fast_options() {
  DispatchOptions o;
  o.reaper.period = std::chrono::milliseconds(20);
  o.reaper.stale_after = std::chrono::milliseconds(0);
  o.backlog_period = std::chrono::milliseconds(50);
  return o;
}

DispatchSubscription all_types() {
  DispatchSubscription s;
  s.task_types = {"*"};
  return s;
}

class Service : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  runtime::CancellationToken account;

  std::unique_ptr<DispatchService> make(db::DbPool queue, DispatchOptions o = fast_options()) {
    return std::make_unique<DispatchService>(std::move(queue), dbs.business, nullptr, o);
  }
  void stop(DispatchService& s) { run(s.stop()); }

  std::vector<std::string> states_of(DispatchService& s, const std::string& id) {
    auto conn = s.queue_pool().get();
    std::vector<std::string> out;
    for (const auto& e : events::list_by_task(*conn, id)) out.push_back(e.state);
    return out;
  }
};

TEST_F(Service, ClaimsOfAKilledProcessAreDeliveredOnceAndEndDone) {
  std::vector<std::string> ids;
  {
    DispatchQueueStore before(dbs.queue);
    for (int i = 0; i < 3; ++i) {
      auto t = task_of("order.created");
      before.enqueue(t);
      ASSERT_TRUE(before.mark_claimed(t.id, "agent", util::now_ms() + kLeaseMs));
      ids.push_back(t.id);
    }
  }
  // The restarted process opens the same file; its claims are those made from now on.
  auto opts = fast_options();
  opts.claimed_before = util::now_ms() + 1;
  auto svc = make(dbs.reopen_queue(), opts);
  auto inbox = PriorityInbox::with_capacities(16, 16, 16);
  svc->router()->register_subscriber("agent", all_types(), inbox);
  svc->start(account.child());

  std::multiset<std::string> delivered;
  ASSERT_TRUE(wait_until([&] {
    while (auto t = inbox.try_take()) {
      delivered.insert(t->id);
      EXPECT_TRUE(svc->store()->mark_done(t->id));
    }
    return delivered.size() >= 3 && svc->replay_report().has_value();
  }));
  EXPECT_EQ(svc->replay_report()->claimed_reset, 3u);
  for (const auto& id : ids) {
    EXPECT_EQ(delivered.count(id), 1u) << id;
    EXPECT_EQ(svc->store()->get(id)->state, "done");
  }
  stop(*svc);
  EXPECT_FALSE(inbox.try_take());
}

TEST_F(Service, PoisonTaskEndsFailedAfterItsAttempts) {
  auto svc = make(dbs.queue);
  auto inbox = PriorityInbox::with_capacities(16, 16, 16);
  svc->router()->register_subscriber("agent", all_types(), inbox);
  svc->start(account.child());
  auto poison = task_of("order.poison");
  ASSERT_TRUE(svc->try_offer(poison));
  int deliveries = 0;
  ASSERT_TRUE(wait_until([&] {
    while (auto t = inbox.try_take()) {
      ++deliveries;
      svc->store()->mark_pending_retry(t->id, "worker crashed");
    }
    auto row = svc->store()->get(poison.id);
    return row && row->state == "failed";
  }));
  const auto row = svc->store()->get(poison.id);
  EXPECT_EQ(row->attempt, 3);
  EXPECT_EQ(deliveries, 3);
  EXPECT_EQ(row->last_error, "worker crashed");
  stop(*svc);
}

TEST_F(Service, AbandonedClaimAtItsLastAttemptEndsFailed) {
  DispatchQueueStore store(dbs.queue);
  auto t = task_of("order.created");
  store.enqueue(t, 1);
  ASSERT_TRUE(store.mark_claimed(t.id, "gone", util::now_ms() - 1));
  auto svc = make(dbs.queue);
  svc->start(account.child());
  ASSERT_TRUE(wait_until([&] { return svc->store()->get(t.id)->state == "failed"; }));
  stop(*svc);
}

TEST_F(Service, DebouncedDuplicateLeavesTheRunningRowAlone) {
  auto svc = make(dbs.queue);
  auto inbox = PriorityInbox::with_capacities(16, 16, 16);
  svc->router()->register_subscriber("agent", all_types(), inbox);
  svc->start(account.child());
  auto t = task_of("order.created");
  ASSERT_TRUE(svc->try_offer(t));
  std::optional<DispatchTask> running;
  ASSERT_TRUE(wait_until([&] { return (running = inbox.try_take()).has_value(); }));
  ASSERT_EQ(svc->store()->get(t.id)->state, "claimed");

  ASSERT_TRUE(svc->try_offer(t));
  ASSERT_TRUE(wait_until([&] {
    const auto states = states_of(*svc, t.id);
    return std::count(states.begin(), states.end(), "debounced") >= 1;
  }));
  const auto row = svc->store()->get(t.id);
  EXPECT_EQ(row->state, "claimed");
  EXPECT_FALSE(row->cancelled_by);
  EXPECT_FALSE(inbox.try_take());
  stop(*svc);
}

TEST_F(Service, StoppedAccountDeliversNothing) {
  auto old_account = make(dbs.queue);
  auto inbox = PriorityInbox::with_capacities(16, 16, 16);
  old_account->router()->register_subscriber("agent", all_types(), inbox);
  old_account->start(account.child());
  stop(*old_account);

  EXPECT_FALSE(old_account->try_offer(task_of("order.created")));
  auto late = task_of("order.created");
  old_account->store()->enqueue(late);

  // The next account's service runs on its own files; the old subscriber sees nothing.
  DispatchDbs other;
  auto next_account = std::make_unique<DispatchService>(other.queue, other.business, nullptr,
                                                        fast_options());
  auto next_inbox = PriorityInbox::with_capacities(16, 16, 16);
  next_account->router()->register_subscriber("agent", all_types(), next_inbox);
  next_account->start(account.child());
  ASSERT_TRUE(next_account->try_offer(task_of("order.created")));
  ASSERT_TRUE(wait_until([&] { return next_inbox.try_take().has_value(); }));
  EXPECT_FALSE(inbox.try_take());
  EXPECT_EQ(old_account->store()->get(late.id)->state, "pending");
  stop(*next_account);
}

TEST_F(Service, UnsubscribedTasksAreTracedCancelledAndNoticedOrParked) {
  auto hub = std::make_shared<ws::WsManager>();
  auto rx = hub->subscribe("global");
  auto svc = std::make_unique<DispatchService>(dbs.queue, dbs.business, hub, fast_options());
  svc->start(account.child());
  auto demand = make_task("demand.created", DispatchCategory::Demand, DispatchSource::Poll);
  auto order = make_task("order.created", DispatchCategory::Order, DispatchSource::Poll);
  order.order_id = "o-1";
  ASSERT_TRUE(svc->try_offer(demand));
  ASSERT_TRUE(svc->try_offer(order));
  ASSERT_TRUE(wait_until([&] {
    auto a = svc->store()->get(demand.id), b = svc->store()->get(order.id);
    return a && a->state == "cancelled" && b && b->state == "cancelled" && svc->intake()->unhandled()->size() == 1;
  }));
  const auto row = svc->store()->get(demand.id);
  EXPECT_EQ(row->cancelled_by, "router");
  EXPECT_EQ(row->cancel_reason, "no_subscriber");
  EXPECT_EQ(states_of(*svc, demand.id),
            (std::vector<std::string>{"created", "queued", "no_subscriber"}));
  {
    auto conn = dbs.business.get();
    EXPECT_EQ(conn->query_scalar<std::string>("SELECT reason FROM unhandled_dispatches WHERE id = ?1",
                                              demand.id),
              "no_subscriber");
    EXPECT_FALSE(conn->query_scalar<std::string>(
        "SELECT reason FROM unhandled_dispatches WHERE id = ?1", order.id));
  }
  stop(*svc);
  int lifecycle = 0;
  std::optional<boost::json::value> notice;
  while (auto m = rx.try_receive()) {
    if (m->type() == "DispatchLifecycle") ++lifecycle;
    if (m->type() == "AgentEvent") notice = *m->payload();
  }
  EXPECT_GE(lifecycle, 6);
  ASSERT_TRUE(notice);
  EXPECT_EQ(util::json::dump(*notice),
            R"({"type":"task_notification","level":"info","title":"订单更新","body":"订单 o-1 状态变更","taskType":"order.created"})");
}


TEST_F(Service, TheBootReplayWaitsForItsGate) {
  DispatchQueueStore(dbs.queue).enqueue(task_of("order.created"));
  runtime::Channel<bool> signal(1);
  // Default periods: the reaper does not re-send the row meanwhile.
  DispatchOptions slow;
  slow.timers.clear();
  auto held = make(dbs.queue, slow);
  held->set_replay_gate([signal]() -> boost::asio::awaitable<bool> {
    auto got = co_await signal.receive();
    co_return got.value_or(false);
  });
  held->start(account.child());
  EXPECT_FALSE(wait_until([&] { return held->replay_report().has_value(); },
                          std::chrono::milliseconds(200)));
  ASSERT_TRUE(signal.try_send(true));
  ASSERT_TRUE(wait_until([&] { return held->replay_report().has_value(); }));
  EXPECT_EQ(held->replay_report()->pending_replayed, 1u);
  stop(*held);

  // A gate that will never open: no replay at all.
  auto dropped = make(dbs.reopen_queue(), slow);
  dropped->set_replay_gate([]() -> boost::asio::awaitable<bool> { co_return false; });
  dropped->start(account.child());
  EXPECT_FALSE(wait_until([&] { return dropped->replay_report().has_value(); },
                          std::chrono::milliseconds(200)));
  stop(*dropped);
}

}  // namespace
}  // namespace nolva::dispatch
