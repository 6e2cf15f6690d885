#include <gtest/gtest.h>

#include "dispatch/fixture.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {
namespace {

using testing::DispatchDbs;
using testing::task_of;

class QueueStore : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  DispatchQueueStore store{dbs.queue};

  void set(const std::string& id, const std::string& sql_tail, int64_t v) {
    auto conn = dbs.queue.get();
    conn->execute("UPDATE dispatch_queue SET " + sql_tail + " WHERE id = ?2", v, id);
  }
};

TEST_F(QueueStore, EnqueueKeepsAnExistingRowAndClampsTheBudget) {
  auto t = task_of("order.created");
  EXPECT_EQ(store.enqueue(t, -5).max_attempts, 1);
  ASSERT_TRUE(store.mark_done(t.id));
  const auto again = store.enqueue(t);
  EXPECT_EQ(again.state, "done");
  EXPECT_EQ(again.max_attempts, 1);
  EXPECT_EQ(store.enqueue(task_of("x")).max_attempts, 3);
  auto parsed = again.parse_payload();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
}

TEST_F(QueueStore, ClaimIsExclusiveAndReleaseGivesTheAttemptBack) {
  auto t = task_of("order.created");
  store.enqueue(t);
  auto first = store.mark_claimed(t.id, "a1", 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempt, 1);
  EXPECT_FALSE(store.mark_claimed(t.id, "a2", 100));
  EXPECT_FALSE(store.release_claim(t.id, "a2"));
  EXPECT_TRUE(store.release_claim(t.id, "a1"));
  const auto row = store.get(t.id);
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->attempt, 0);
  EXPECT_FALSE(row->agent_id);
}

TEST_F(QueueStore, RetryRequeuesUntilTheBudgetIsUsed) {
  auto t = task_of("order.created");
  store.enqueue(t);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(store.mark_claimed(t.id, "a", 1));
    auto r = store.mark_pending_retry(t.id, "boom");
    EXPECT_EQ(r.kind, RetryOutcome::Requeued);
    EXPECT_EQ(r.attempt, i);
  }
  ASSERT_TRUE(store.mark_claimed(t.id, "a", 1));
  EXPECT_EQ(store.mark_pending_retry(t.id, "boom").kind, RetryOutcome::Failed);
  auto row = store.get(t.id);
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(row->last_error, "boom");
  EXPECT_TRUE(row->done_at);
  // Not claimed: only the error changes.
  EXPECT_EQ(store.mark_pending_retry(t.id, "again").kind, RetryOutcome::Failed);
  EXPECT_EQ(store.get(t.id)->state, "failed");
  EXPECT_THROW(store.mark_pending_retry("dsp_none", "x"), std::runtime_error);
}

TEST_F(QueueStore, CancelOutcomes) {
  auto t = task_of("a");
  store.enqueue(t);
  EXPECT_EQ(store.cancel("dsp_none", "me", std::nullopt), CancelOutcome::NotFound);
  ASSERT_TRUE(store.mark_claimed(t.id, "a", 1));
  EXPECT_EQ(store.cancel_if_pending(t.id, "router", "debounced"), CancelOutcome::NotPending);
  EXPECT_EQ(store.get(t.id)->state, "claimed");
  EXPECT_EQ(store.cancel(t.id, "me", "why"), CancelOutcome::Cancelled);
  EXPECT_EQ(store.cancel(t.id, "me", "why"), CancelOutcome::AlreadyTerminal);
  auto row = store.get(t.id);
  EXPECT_EQ(row->cancelled_by, "me");
  EXPECT_EQ(row->cancel_reason, "why");
  EXPECT_EQ(row->agent_id, "a");
}

TEST_F(QueueStore, ForkIsAllOrNothing) {
  auto parent = task_of("a");
  store.enqueue(parent);
  auto child = [&](const std::string& id) {
    auto c = parent;
    c.id = id;
    c.causation_id = parent.id;
    return ForkChild{c, "agent", 99};
  };
  EXPECT_THROW(store.fork(parent.id, {child("dsp_c1"), child("dsp_c1")}), db::DbError);
  EXPECT_EQ(store.get(parent.id)->state, "pending");
  EXPECT_TRUE(store.list_children_of(parent.id).empty());
  EXPECT_TRUE(store.fork(parent.id, {child("dsp_c1"), child("dsp_c2")}).forked);
  EXPECT_EQ(store.get(parent.id)->state, "forked");
  const auto kids = store.list_children_of(parent.id);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].state, "claimed");
  EXPECT_EQ(kids[0].attempt, 1);
  auto again = store.fork(parent.id, {});
  EXPECT_FALSE(again.forked);
  EXPECT_EQ(again.prev_state, "forked");
  EXPECT_EQ(store.fork("dsp_none", {}).prev_state, "absent");
}

TEST_F(QueueStore, ReclaimTakesTheOldestLeasesAndFailsExhaustedRows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto t = task_of("a");
    store.enqueue(t);
    ASSERT_TRUE(store.mark_claimed(t.id, "a", 1000 + i));
    ids.push_back(t.id);
  }
  set(ids[4], "lease_until = ?1", 2000);  // exactly now: not expired
  set(ids[0], "attempt = ?1", 3);         // budget used up
  auto rows = store.reclaim_expired_leases(2000, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, ids[0]);
  EXPECT_TRUE(rows[0].failed);
  EXPECT_EQ(rows[1].id, ids[1]);
  EXPECT_FALSE(rows[1].failed);
  EXPECT_EQ(rows[1].stuck_for_ms, 999);
  EXPECT_EQ(store.get(ids[0])->state, "failed");
  EXPECT_EQ(store.get(ids[1])->state, "pending");
  EXPECT_EQ(store.get(ids[3])->state, "claimed");
  EXPECT_EQ(store.get(ids[4])->state, "claimed");
}

TEST_F(QueueStore, ReplayReclaimOnlyTakesEarlierClaims) {
  auto old_claim = task_of("a"), new_claim = task_of("b");
  store.enqueue(old_claim);
  store.enqueue(new_claim);
  store.mark_claimed(old_claim.id, "a", 1);
  store.mark_claimed(new_claim.id, "a", 1);
  set(old_claim.id, "claimed_at = ?1", 10);
  set(new_claim.id, "claimed_at = ?1", 50);
  auto rows = store.reclaim_claimed_before(100, 20);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, old_claim.id);
  EXPECT_EQ(rows[0].stuck_for_ms, 90);
  EXPECT_EQ(store.get(new_claim.id)->state, "claimed");
}

TEST_F(QueueStore, CleanupDeletesByStateRetention) {
  const int64_t day = 86'400'000, now = 100 * day;
  auto make = [&](const char* state, int64_t done_at) {
    auto t = task_of("a");
    store.enqueue(t);
    auto conn = dbs.queue.get();
    conn->execute("UPDATE dispatch_queue SET state = ?1, done_at = ?2 WHERE id = ?3", state,
                  done_at, t.id);
    return t.id;
  };
  const auto done_old = make("done", now - 25 * 3600'000);
  const auto forked_old = make("forked", now - 25 * 3600'000);
  const auto failed_old = make("failed", now - 25 * 3600'000);
  const auto done_new = make("done", now - 3600'000);
  auto c = store.cleanup_terminal_rows(now, day, 30 * day, day);
  EXPECT_EQ(c.done, 1u);
  EXPECT_EQ(c.forked, 1u);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_EQ(c.total(), 2u);
  EXPECT_FALSE(store.get(done_old));
  EXPECT_FALSE(store.get(forked_old));
  EXPECT_TRUE(store.get(failed_old));
  EXPECT_TRUE(store.get(done_new));
}

TEST_F(QueueStore, ListSummaryOrdersByStateAndCapsTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = task_of("a");
    store.enqueue(t);
    set(t.id, "enqueued_at = ?1", 100 + i);
    ids.push_back(t.id);
  }
  set(ids[0], "priority = ?1", 7);
  auto pending = store.list_summary(std::string("pending"), std::nullopt, 5000);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].dispatch_id, ids[0]);
  EXPECT_EQ(pending[0].priority, 2);
  auto newest = store.list_summary(std::nullopt, std::nullopt, -3);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].dispatch_id, ids[2]);
  // Input reaches SQL only as bound values.
  EXPECT_TRUE(store.list_summary(std::string("x' OR '1'='1"), std::nullopt, 10).empty());
}

TEST_F(QueueStore, BacklogSnapshot) {
  const int64_t now = util::now_ms();
  auto empty = store.backlog_snapshot(now);
  EXPECT_EQ(util::json::dump(to_json(empty)),
            "{\"total_pending\":0,\"total_claimed\":0,\"total_failed_24h\":0,\"by_agent\":{},"
            "\"by_priority\":[0,0,0],\"oldest_pending_age_ms\":null,\"computed_at\":" +
                std::to_string(now) + "}");
  auto a = task_of("a"), b = task_of("b"), c = task_of("c");
  for (auto* t : {&a, &b, &c}) store.enqueue(*t);
  set(a.id, "enqueued_at = ?1", now - 90'000);
  store.mark_claimed(c.id, "a1", now + 1);
  auto s = store.backlog_snapshot(now);
  EXPECT_EQ(s.total_pending, 2u);
  EXPECT_EQ(s.total_claimed, 1u);
  EXPECT_EQ(s.by_agent["__unassigned"].pending, 2u);
  EXPECT_EQ(s.by_agent["a1"].claimed, 1u);
  EXPECT_EQ(s.by_priority[1], 2u);
  EXPECT_EQ(s.oldest_pending_age_ms, 90'000);
}

TEST(QueueStoreText, ErrorTextIsCutOnACharacterBoundary) {
  EXPECT_EQ(cut_error_text(std::string(4096, 'a')).size(), 4096u);
  EXPECT_EQ(cut_error_text(std::string(4097, 'a')), std::string(4096, 'a') + "\u2026(truncated)");
  const std::string multi = std::string(4095, 'a') + "\u00e9";  // é straddles byte 4096
  EXPECT_EQ(cut_error_text(multi + "z"), std::string(4095, 'a') + "\u2026(truncated)");
}

}  // namespace
}  // namespace nolva::dispatch
