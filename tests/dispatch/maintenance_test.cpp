#include <gtest/gtest.h>

#include "dispatch/events.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/maintenance.hpp"
#include "dispatch/records.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {
namespace {

using nolva::testing::wait_until;
using testing::DispatchDbs;
using testing::run;
using testing::task_of;

class Maintenance : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  std::shared_ptr<DispatchQueueStore> store = std::make_shared<DispatchQueueStore>(dbs.queue);
  std::shared_ptr<DispatchTracker> tracker = std::make_shared<DispatchTracker>(dbs.queue, nullptr);
  std::shared_ptr<DispatchRouter> router = std::make_shared<DispatchRouter>(store, tracker);
};

TEST_F(Maintenance, ReaperReclaimsInBoundedPassesAndResendsBounded) {
  for (int i = 0; i < 300; ++i) {
    auto t = task_of("order.created");
    store->enqueue(t);
    ASSERT_TRUE(store->mark_claimed(t.id, "agent", 1 + i));
  }
  runtime::Channel<DispatchTask> intake(100);
  ReaperSettings s;
  s.stale_after = std::chrono::milliseconds(0);
  s.resend_limit = 64;
  auto first = run(reaper_pass(store, tracker, router, intake, s));
  EXPECT_EQ(first.reclaimed, 250u);
  EXPECT_EQ(first.resent, 64u);
  auto second = run(reaper_pass(store, tracker, router, intake, s));
  EXPECT_EQ(second.reclaimed, 50u);
  EXPECT_EQ(second.resent, 36u);  // the intake is full at 100
  // Each reclaimed row is reported as queued again.
  auto conn = dbs.queue.get();
  EXPECT_EQ(conn->query_scalar<int64_t>(
                "SELECT COUNT(*) FROM dispatch_events WHERE state = 'queued' AND "
                "json_extract(detail, '$.reclaimed') = 1"),
            300);
}

TEST_F(Maintenance, LeaseRenewerStopsWhenTheRowIsNoLongerClaimed) {
  auto t = task_of("order.created");
  store->enqueue(t);
  ASSERT_TRUE(store->mark_claimed(t.id, "agent", 5));
  runtime::CancellationToken token;
  auto ex = runtime::global().executor();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<DispatchQueueStore> s, std::string id,
                 runtime::CancellationToken tok,
                 std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
    co_await run_lease_renewer(s, id, std::chrono::milliseconds(10), tok);
    *flag = true;
  };
  runtime::spawn(ex, body(store, t.id, token, done), "renewer");
  ASSERT_TRUE(wait_until([&] { return store->get(t.id)->lease_until > util::now_ms(); }));
  store->mark_done(t.id);
  ASSERT_TRUE(wait_until([&] { return done->load(); }));
  EXPECT_EQ(store->get(t.id)->lease_until, std::nullopt);
}

TEST_F(Maintenance, CleanupComparesTimesNotText) {
  {
    auto conn = dbs.business.get();
    // Written in another text form ("T" separator): still expired by time.
    conn->execute(
        "INSERT INTO unhandled_dispatches (id, task_type, task_data, reason, expires_at) VALUES "
        "('old', 't', '{}', 'no_subscriber', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour')), "
        "('new', 't', '{}', 'no_subscriber', datetime('now', '+1 day'))");
  }
  const int64_t now = util::now_ms();
  {
    auto conn = dbs.queue.get();
    events::DispatchEvent e;
    e.dispatch_id = e.trace_id = "dsp_1";
    e.state = "created";
    e.ts_ms = now - 31LL * 86'400'000;
    events::append(*conn, e);
    e.ts_ms = now;
    events::append(*conn, e);
  }
  // Other stores' sweeps of the queue database run in the same pass; one that fails does
  // not keep the next from running.
  CleanupSettings settings;
  std::vector<std::string> swept;
  settings.queue_sweeps.emplace_back("broken", [](db::Connection&, int64_t) -> uint64_t {
    throw std::runtime_error("disk I/O error");
  });
  settings.queue_sweeps.emplace_back("inbox", [&](db::Connection& conn, int64_t at) -> uint64_t {
    // The connection is the queue database's.
    const bool queue_db = conn.query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events").value_or(0) > 0;
    swept.push_back(std::to_string(at == now) + ":" + std::to_string(queue_db));
    return 0;
  });
  cleanup_pass(*store, dbs.business, settings, now);
  EXPECT_EQ(swept, std::vector<std::string>{"1:1"});
  auto biz = dbs.business.get();
  EXPECT_EQ(biz->query_scalar<int64_t>("SELECT COUNT(*) FROM unhandled_dispatches"), 1);
  EXPECT_EQ(biz->query_scalar<std::string>("SELECT id FROM unhandled_dispatches"), "new");
  auto q = dbs.queue.get();
  EXPECT_EQ(q->query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events"), 1);
}

TEST_F(Maintenance, ReplaySendsPendingRowsInPriorityOrder) {
  std::vector<std::string> ids;
  for (auto p : {DispatchPriority::Later, DispatchPriority::Now, DispatchPriority::Next}) {
    auto t = task_of("order.created");
    t.priority = p;
    store->enqueue(t);
    ids.push_back(t.id);
  }
  {
    auto conn = dbs.queue.get();
    conn->execute("UPDATE dispatch_queue SET payload = 'not json{' WHERE id = ?1", ids[2]);
  }
  runtime::Channel<DispatchTask> intake(10);
  auto report = run(replay_persistent_queue(store, intake, util::now_ms(), util::now_ms() + 1, 100'000,
                                            runtime::CancellationToken()));
  EXPECT_EQ(report.pending_seen, 3u);
  EXPECT_EQ(report.pending_replayed, 2u);
  EXPECT_EQ(intake.try_receive()->id, ids[1]);
  EXPECT_EQ(intake.try_receive()->id, ids[0]);
  EXPECT_EQ(store->get(ids[2])->state, "pending");
}

}  // namespace
}  // namespace nolva::dispatch

namespace nolva::dispatch {
namespace {

TEST_F(Maintenance, CheckpointsOfFinishedDispatchesAreDeleted) {
  auto running = testing::task_of("a"), failed = testing::task_of("b");
  store->enqueue(running);
  store->enqueue(failed, 1);
  ASSERT_TRUE(store->mark_claimed(running.id, "agent", util::now_ms() + kLeaseMs));
  ASSERT_TRUE(store->mark_claimed(failed.id, "agent", util::now_ms() + kLeaseMs));
  EXPECT_EQ(store->mark_pending_retry(failed.id, "boom").kind, RetryOutcome::Failed);
  {
    auto conn = dbs.business.get();
    for (const auto* id : {&running.id, &failed.id}) {
      checkpoints::upsert(*conn, {*id, "agent", "me", 2, {1, 2, 3}, {}, {}, 0, 0});
    }
  }
  cleanup_pass(*store, dbs.business, CleanupSettings{}, util::now_ms());
  auto conn = dbs.business.get();
  auto kept = checkpoints::get(*conn, running.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->working_memory_blob, (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_FALSE(checkpoints::get(*conn, failed.id));
}

TEST(DispatchResults, UpsertReplacesAndCutsLongTexts) {
  DispatchDbs dbs;
  auto conn = dbs.business.get();
  results::DispatchResult r;
  r.dispatch_id = "dsp_1";
  r.correlation_id = "corr";
  r.agent_id = "a";
  r.task_type = "t";
  r.instruction = std::string(8001, 'x');
  r.caller_context = std::string(1000, 'y');
  r.task_snapshot = boost::json::object{{"id", "dsp_1"}};
  results::upsert(*conn, r);
  r.status = results::DispatchRunStatus::Partial;
  r.data = boost::json::array{1, 2};
  results::upsert(*conn, r);
  auto back = results::find(*conn, "corr");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, results::DispatchRunStatus::Partial);
  EXPECT_EQ(back->data, (boost::json::array{1, 2}));
  EXPECT_EQ(back->instruction, std::string(8000, 'x') + "\u2026(truncated)");
  EXPECT_EQ(back->caller_context, std::string(1000, 'y'));
  EXPECT_EQ(back->task_snapshot->at("id").as_string(), "dsp_1");
  conn->execute("UPDATE dispatch_results SET status = 'weird', data = 'not json'");
  back = results::find(*conn, "corr");
  EXPECT_EQ(back->status, results::DispatchRunStatus::Failed);
  EXPECT_TRUE(back->data.is_null());
  EXPECT_FALSE(results::find(*conn, "none"));
}

}  // namespace
}  // namespace nolva::dispatch
