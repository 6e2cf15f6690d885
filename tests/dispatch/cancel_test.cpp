#include <gtest/gtest.h>

#include "dispatch/cancel.hpp"
#include "dispatch/events.hpp"
#include "dispatch/fixture.hpp"

namespace nolva::dispatch {
namespace {

using testing::DispatchDbs;
using testing::task_of;

class Cancel : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  std::shared_ptr<DispatchQueueStore> store = std::make_shared<DispatchQueueStore>(dbs.queue);
  std::shared_ptr<DispatchTracker> tracker = std::make_shared<DispatchTracker>(dbs.queue, nullptr);
  std::shared_ptr<CancelRegistry> registry = std::make_shared<CancelRegistry>();
  CancelService service{store, registry, tracker};

  std::vector<std::string> states_of(const std::string& id) {
    auto conn = dbs.queue.get();
    std::vector<std::string> out;
    for (const auto& e : events::list_by_task(*conn, id)) out.push_back(e.state);
    return out;
  }
};

TEST(CancelRegistryTest, ReRegisteringFiresTheEarlierRunAndCancelKeepsTheEntry) {
  CancelRegistry registry;
  runtime::CancellationToken worker;
  auto first = registry.register_run("d1", worker);
  auto second = registry.register_run("d1", worker);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_FALSE(worker.is_cancelled());
  EXPECT_FALSE(registry.cancel("never"));
  EXPECT_TRUE(registry.cancel("d1"));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(registry.cancel("d1"));  // until the worker unregisters
  registry.unregister("d1");
  registry.unregister("never");
  EXPECT_FALSE(registry.cancel("d1"));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(CancelRegistryTest, AboveTheSoftCapRegistrationStillSucceeds) {
  CancelRegistry registry;
  runtime::CancellationToken worker;
  for (std::size_t i = 0; i <= kCancelRegistrySoftCap; ++i) {
    registry.register_run("d" + std::to_string(i), worker);
  }
  EXPECT_EQ(registry.size(), kCancelRegistrySoftCap + 1);
}

TEST_F(Cancel, ClaimedRowIsCancelledRecordedAndItsWorkerInterrupted) {
  auto t = task_of("order.created");
  store->enqueue(t);
  ASSERT_TRUE(store->mark_claimed(t.id, "agent-a", lease_deadline_now(kLeaseMs)));
  runtime::CancellationToken worker;
  auto run = registry->register_run(t.id, worker);

  const auto r = service.cancel(t.id, "user", std::nullopt);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.interrupted_worker);
  EXPECT_EQ(r.prev_state, "claimed");
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_EQ(store->get(t.id)->state, "cancelled");
  EXPECT_EQ(states_of(t.id), std::vector<std::string>{"cancelled"});

  // The worker's own settling afterwards finds the row ended and leaves it.
  finalize_queue_row(store.get(), t.id, outcome::Cancelled{"agent-a", "worker_cancelled"});
  EXPECT_EQ(store->get(t.id)->cancelled_by, "user");
  finalize_queue_row(nullptr, t.id, outcome::Done{});
}

TEST_F(Cancel, TerminalUnknownAndPendingRows) {
  auto done = task_of("order.a");
  store->enqueue(done);
  store->mark_done(done.id);
  runtime::CancellationToken worker;
  auto run = registry->register_run(done.id, worker);
  auto r = service.cancel(done.id, "user", "why");
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.prev_state, "done");
  EXPECT_FALSE(run.is_cancelled());  // only a changed row fires a token
  EXPECT_TRUE(states_of(done.id).empty());

  r = service.cancel("missing", "user", std::nullopt);
  EXPECT_TRUE(r.not_found);
  EXPECT_FALSE(r.prev_state);

  auto pending = task_of("order.b");
  store->enqueue(pending);
  r = service.cancel(pending.id, "user", std::nullopt);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.interrupted_worker);
}

TEST_F(Cancel, ByConversationCancelsOnlyItsActiveRowsOldestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = task_of("message.x");
    t.origin_conversation_id = "conv-1";
    t.timestamp = 1000 + i;
    store->enqueue(t);
    ids.push_back(t.id);
  }
  store->mark_done(ids[2]);
  auto other = task_of("message.y");
  other.origin_conversation_id = "conv-2";
  store->enqueue(other);
  ASSERT_TRUE(store->mark_claimed(ids[1], "agent", lease_deadline_now(kLeaseMs)));

  const auto effects = service.cancel_by_conversation("conv-1", "user", "chat.cancel");
  ASSERT_EQ(effects.size(), 2u);
  for (const auto& e : effects) EXPECT_TRUE(e.cancelled);
  EXPECT_EQ(store->get(ids[0])->cancel_reason, "chat.cancel");
  EXPECT_EQ(store->get(ids[2])->state, "done");
  EXPECT_EQ(store->get(other.id)->state, "pending");
  EXPECT_TRUE(service.cancel_by_conversation("nobody", "user", std::nullopt).empty());
}

}  // namespace
}  // namespace nolva::dispatch
