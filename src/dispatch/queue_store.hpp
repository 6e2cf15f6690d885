#pragma once

// The persistent dispatch queue: table dispatch_queue of the account's queue database.
//
// Every accepted DispatchTask becomes one row before it is routed; the row records the
// claim, its lease, the attempts, how it ended and who cancelled it, and its payload
// holds the whole task so that it can be rebuilt after a crash. The store keeps no
// state in memory and is the only writer of the table.
//
// Every method takes one pooled connection and is synchronous (it blocks on SQLite):
// callers on the async runtime run it on the blocking pool. Errors are thrown as
// db::DbError (SQLite's text) or std::runtime_error (the store's own texts).
// Thread-safety: any thread, any time; correctness between concurrent callers rests on
// guarded updates and immediate transactions.
//
// Invariant: a claim is exclusive. mark_claimed only changes a pending row, so of two
// concurrent claims of one row exactly one gets it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/types.hpp"

namespace nolva::dispatch {

// The lease of a claim.
inline constexpr int64_t kLeaseMs = 600'000;
inline constexpr int64_t kDefaultMaxAttempts = 3;
// Upper bound of a listing's `limit`.
inline constexpr int64_t kMaxListLimit = 1000;

struct DispatchQueueRowSummary {
  std::string dispatch_id;
  std::string trace_id;
  std::string task_type;
  std::string lane;
  uint8_t priority = 0;
  std::string state;
  std::optional<std::string> agent_id;
  int64_t enqueued_at = 0;
};
boost::json::object to_json(const DispatchQueueRowSummary& s);

struct DispatchQueueRow {
  std::string id;
  std::string trace_id;
  std::string state;
  int64_t priority = 0;
  std::optional<std::string> agent_id;
  std::optional<int64_t> lease_until;
  int64_t attempt = 0;
  int64_t max_attempts = kDefaultMaxAttempts;
  std::string task_type;
  std::string lane;
  std::string domain;
  std::string payload;
  int64_t enqueued_at = 0;
  std::optional<int64_t> claimed_at;
  std::optional<int64_t> done_at;
  std::optional<std::string> last_error;
  std::optional<std::string> cancelled_by;
  std::optional<std::string> cancel_reason;
  std::optional<std::string> origin_conversation_id;

  // The stored task; the error reads "rehydrate DispatchTask from queue row <id>: …".
  std::expected<DispatchTask, std::string> parse_payload() const;
  DispatchQueueRowSummary to_summary() const;
};
// Every column, as the API shows a single row.
boost::json::object to_json(const DispatchQueueRow& row);

// A claim a reclaim ended. `failed`: the row had used its attempts and ended failed
// instead of going back to pending.
struct ReclaimedRow {
  std::string id;
  std::string previous_agent_id;
  int64_t stuck_for_ms = 0;
  bool failed = false;
};

struct ForkChild {
  DispatchTask task;
  std::string agent_id;
  int64_t lease_until = 0;
};

struct RetryOutcome {
  enum Kind { Requeued, Failed } kind = Failed;
  int64_t attempt = 0;
};
enum class CancelOutcome { Cancelled, AlreadyTerminal, NotFound, NotPending };
struct ForkOutcome {
  bool forked = false;
  std::string prev_state;  // when not forked: the parent's state, "absent" or "raced"
};
struct CleanupCounts {
  uint64_t done = 0, failed = 0, cancelled = 0, forked = 0;
  uint64_t total() const { return done + failed + cancelled + forked; }
};

struct AgentBacklog {
  uint32_t pending = 0;
  uint32_t claimed = 0;
};
struct QueueBacklogSnapshot {
  uint32_t total_pending = 0;
  uint32_t total_claimed = 0;
  uint32_t total_failed_24h = 0;
  std::map<std::string, AgentBacklog> by_agent;
  uint32_t by_priority[3] = {0, 0, 0};
  std::optional<int64_t> oldest_pending_age_ms;
  int64_t computed_at = 0;
};
boost::json::object to_json(const QueueBacklogSnapshot& s);

// The error text as stored: at most 4096 bytes, cut on a character boundary, with
// "…(truncated)" appended when cut.
std::string cut_error_text(std::string_view text);
// now + ms, in epoch milliseconds.
int64_t lease_deadline_now(int64_t ms);

// The row with `id`, read on `conn`.
std::optional<DispatchQueueRow> load_row(db::Connection& conn, std::string_view id);

class DispatchQueueStore {
 public:
  explicit DispatchQueueStore(db::DbPool pool) : pool_(std::move(pool)) {}
  const db::DbPool& pool() const { return pool_; }

  // Inserts a pending row (or keeps the existing row of that id unchanged) and returns
  // the stored row. A budget below 1 gives 1; none gives 3.
  DispatchQueueRow enqueue(const DispatchTask& task, std::optional<int64_t> max_attempts = {});
  // pending → claimed; none when the row is not pending.
  std::optional<DispatchQueueRow> mark_claimed(std::string_view id, std::string_view agent_id,
                                               int64_t lease_until);
  // claimed → pending for a claim whose delivery could not be made (full or closed inbox):
  // the attempt it counted is given back. False when the row is no longer claimed by `agent`.
  bool release_claim(std::string_view id, std::string_view agent_id);
  bool renew_lease(std::string_view id, int64_t lease_until);
  bool mark_done(std::string_view id);
  bool mark_failed(std::string_view id, std::string_view error);
  RetryOutcome mark_pending_retry(std::string_view id, std::string_view error);
  // pending, claimed or forked → cancelled.
  CancelOutcome cancel(std::string_view id, std::string_view cancelled_by,
                       const std::optional<std::string>& reason);
  // pending → cancelled only: a claimed (running) row is never touched (NotPending).
  CancelOutcome cancel_if_pending(std::string_view id, std::string_view cancelled_by,
                                  const std::optional<std::string>& reason);
  ForkOutcome fork(std::string_view parent_id, const std::vector<ForkChild>& children);
  // Expired claims, oldest deadline first, at most `limit`: back to pending, or failed
  // when the row has used its attempts (no poison loop).
  std::vector<ReclaimedRow> reclaim_expired_leases(int64_t now, int64_t limit);
  // Every claim made before `claimed_before` (the previous process's), back to pending
  // (or failed when its attempts are used up), oldest claim first.
  std::vector<ReclaimedRow> reclaim_claimed_before(int64_t now, int64_t claimed_before);
  CleanupCounts cleanup_terminal_rows(int64_t now, int64_t done_retention_ms,
                                      int64_t failed_retention_ms, int64_t cancelled_retention_ms);
  std::vector<DispatchQueueRow> list_pending_ordered(int64_t limit);
  // Pending rows enqueued before `enqueued_before`, in pending order, at most `limit`.
  std::vector<DispatchQueueRow> list_pending_before(int64_t enqueued_before, int64_t limit);
  std::vector<DispatchQueueRow> list_active_by_session(std::string_view origin_conversation_id);
  std::vector<DispatchQueueRow> list_children_of(std::string_view parent_id);
  std::optional<DispatchQueueRow> get(std::string_view id);

  std::vector<DispatchQueueRowSummary> list_summary(const std::optional<std::string>& state,
                                                    const std::optional<std::string>& agent_id,
                                                    int64_t limit);
  QueueBacklogSnapshot backlog_snapshot(int64_t now);

 private:
  db::DbPool pool_;
};

}  // namespace nolva::dispatch
