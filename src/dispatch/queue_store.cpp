#include "dispatch/queue_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "log/logging.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxErrorBytes = 4096;
constexpr int64_t kDayMs = 86'400'000;

constexpr std::string_view kColumns =
    "id, trace_id, state, priority, agent_id, lease_until, attempt, max_attempts, task_type, "
    "lane, domain, payload, enqueued_at, claimed_at, done_at, last_error, cancelled_by, "
    "cancel_reason, origin_conversation_id";

std::string select_rows(std::string_view tail) {
  return "SELECT " + std::string(kColumns) + " FROM dispatch_queue " + std::string(tail);
}

DispatchQueueRow read_row(const db::Statement& st) {
  DispatchQueueRow r;
  r.id = st.column_text(0);
  r.trace_id = st.column_text(1);
  r.state = st.column_text(2);
  r.priority = st.column_int64(3);
  r.agent_id = st.column_opt_text(4);
  r.lease_until = st.column_opt_int64(5);
  r.attempt = st.column_int64(6);
  r.max_attempts = st.column_int64(7);
  r.task_type = st.column_text(8);
  r.lane = st.column_text(9);
  r.domain = st.column_text(10);
  r.payload = st.column_text(11);
  r.enqueued_at = st.column_int64(12);
  r.claimed_at = st.column_opt_int64(13);
  r.done_at = st.column_opt_int64(14);
  r.last_error = st.column_opt_text(15);
  r.cancelled_by = st.column_opt_text(16);
  r.cancel_reason = st.column_opt_text(17);
  r.origin_conversation_id = st.column_opt_text(18);
  return r;
}

template <class... A>
std::vector<DispatchQueueRow> query_rows(db::Connection& conn, const std::string& sql,
                                         const A&... args) {
  auto st = conn.prepare(sql);
  st.bind_all(args...);
  std::vector<DispatchQueueRow> rows;
  while (st.step()) rows.push_back(read_row(st));
  return rows;
}

uint8_t clamp_priority(int64_t p) { return static_cast<uint8_t>(std::clamp<int64_t>(p, 0, 2)); }

int64_t non_negative(int64_t v) { return v > 0 ? v : 0; }

}  // namespace

std::string cut_error_text(std::string_view text) {
  if (text.size() <= kMaxErrorBytes) return std::string(text);
  std::size_t cut = kMaxErrorBytes;
  // Back up to the first byte of the character that byte `cut` belongs to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026(truncated)";
}

int64_t lease_deadline_now(int64_t ms) { return util::now_ms() + ms; }

bj::object to_json(const DispatchQueueRowSummary& s) {
  bj::object o;
  o["dispatch_id"] = s.dispatch_id;
  o["trace_id"] = s.trace_id;
  o["task_type"] = s.task_type;
  o["lane"] = s.lane;
  o["priority"] = s.priority;
  o["state"] = s.state;
  o["agent_id"] = s.agent_id ? bj::value(*s.agent_id) : bj::value(nullptr);
  o["enqueued_at"] = s.enqueued_at;
  return o;
}

bj::object to_json(const DispatchQueueRow& r) {
  auto opt_i = [](const std::optional<int64_t>& v) { return v ? bj::value(*v) : bj::value(); };
  auto opt_s = [](const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(); };
  bj::object o;
  o["id"] = r.id;
  o["trace_id"] = r.trace_id;
  o["state"] = r.state;
  o["priority"] = r.priority;
  o["agent_id"] = opt_s(r.agent_id);
  o["lease_until"] = opt_i(r.lease_until);
  o["attempt"] = r.attempt;
  o["max_attempts"] = r.max_attempts;
  o["task_type"] = r.task_type;
  o["lane"] = r.lane;
  o["domain"] = r.domain;
  o["enqueued_at"] = r.enqueued_at;
  o["claimed_at"] = opt_i(r.claimed_at);
  o["done_at"] = opt_i(r.done_at);
  o["last_error"] = opt_s(r.last_error);
  o["cancelled_by"] = opt_s(r.cancelled_by);
  o["cancel_reason"] = opt_s(r.cancel_reason);
  o["origin_conversation_id"] = opt_s(r.origin_conversation_id);
  return o;
}

bj::object to_json(const QueueBacklogSnapshot& s) {
  bj::object o;
  o["total_pending"] = s.total_pending;
  o["total_claimed"] = s.total_claimed;
  o["total_failed_24h"] = s.total_failed_24h;
  bj::object agents;
  for (const auto& [agent, b] : s.by_agent) {
    agents[agent] = bj::object{{"pending", b.pending}, {"claimed", b.claimed}};
  }
  o["by_agent"] = std::move(agents);
  o["by_priority"] = bj::array{s.by_priority[0], s.by_priority[1], s.by_priority[2]};
  o["oldest_pending_age_ms"] =
      s.oldest_pending_age_ms ? bj::value(*s.oldest_pending_age_ms) : bj::value(nullptr);
  o["computed_at"] = s.computed_at;
  return o;
}

std::expected<DispatchTask, std::string> DispatchQueueRow::parse_payload() const {
  auto task = task_from_json(payload);
  if (!task) {
    return std::unexpected("rehydrate DispatchTask from queue row " + id + ": " + task.error());
  }
  return task;
}

DispatchQueueRowSummary DispatchQueueRow::to_summary() const {
  return {id, trace_id, task_type, lane, clamp_priority(priority), state, agent_id, enqueued_at};
}

std::optional<DispatchQueueRow> load_row(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(select_rows("WHERE id = ?1"));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_row(st);
}

DispatchQueueRow DispatchQueueStore::enqueue(const DispatchTask& task,
                                             std::optional<int64_t> max_attempts) {
  const int64_t budget = max_attempts ? std::max<int64_t>(*max_attempts, 1) : kDefaultMaxAttempts;
  const std::string payload = to_json_text(task);
  auto conn = pool_.get();
  const auto inserted = conn->execute(
      "INSERT OR IGNORE INTO dispatch_queue (id, trace_id, state, priority, agent_id, "
      "lease_until, attempt, max_attempts, task_type, lane, domain, payload, enqueued_at, "
      "origin_conversation_id) VALUES (?1, ?2, 'pending', ?3, NULL, NULL, 0, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10)",
      task.id, task.trace_id, static_cast<int64_t>(task.priority), budget, task.task_type,
      json_text(task.lane), task.domain, payload, util::now_ms(), task.origin_conversation_id);
  if (inserted == 0) {
    logging::get("dispatch::queue::store")
        ->debug("dispatch_queue.enqueue: row already present, returning existing dispatch_id={}",
                task.id);
  }
  auto row = load_row(*conn, task.id);
  if (!row) throw std::runtime_error("dispatch_queue.enqueue: row vanished mid-insert");
  return std::move(*row);
}

std::optional<DispatchQueueRow> DispatchQueueStore::mark_claimed(std::string_view id,
                                                                 std::string_view agent_id,
                                                                 int64_t lease_until) {
  // One statement: the guarded update hands the claimed row back itself.
  static const std::string sql =
      "UPDATE dispatch_queue SET state = 'claimed', agent_id = ?2, lease_until = ?3, "
      "attempt = attempt + 1, claimed_at = ?4 WHERE id = ?1 AND state = 'pending' RETURNING " +
      std::string(kColumns);
  auto conn = pool_.get();
  auto st = conn->prepare_cached(sql);
  st.bind_all(id, agent_id, lease_until, util::now_ms());
  if (!st.step()) return std::nullopt;
  auto row = read_row(st);
  // Step to the end so that the update is complete before the statement is reused.
  while (st.step()) {
  }
  return row;
}

bool DispatchQueueStore::release_claim(std::string_view id, std::string_view agent_id) {
  auto conn = pool_.get();
  return db::guarded_update(
      *conn,
      "UPDATE dispatch_queue SET state = 'pending', agent_id = NULL, lease_until = NULL, "
      "attempt = MAX(attempt - 1, 0) WHERE id = ?1 AND state = 'claimed' AND agent_id = ?2",
      id, agent_id);
}

bool DispatchQueueStore::renew_lease(std::string_view id, int64_t lease_until) {
  auto conn = pool_.get();
  return db::guarded_update(
      *conn, "UPDATE dispatch_queue SET lease_until = ?2 WHERE id = ?1 AND state = 'claimed'", id,
      lease_until);
}

bool DispatchQueueStore::mark_done(std::string_view id) {
  auto conn = pool_.get();
  return db::guarded_update(*conn,
                            "UPDATE dispatch_queue SET state = 'done', done_at = ?2, "
                            "lease_until = NULL WHERE id = ?1 AND state IN ('claimed', 'pending')",
                            id, util::now_ms());
}

bool DispatchQueueStore::mark_failed(std::string_view id, std::string_view error) {
  auto conn = pool_.get();
  return db::guarded_update(
      *conn,
      "UPDATE dispatch_queue SET state = 'failed', done_at = ?2, lease_until = NULL, "
      "last_error = ?3 WHERE id = ?1 AND state IN ('claimed', 'pending')",
      id, util::now_ms(), cut_error_text(error));
}

RetryOutcome DispatchQueueStore::mark_pending_retry(std::string_view id, std::string_view error) {
  const std::string cut = cut_error_text(error);
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto st = conn->prepare("SELECT attempt, max_attempts, state FROM dispatch_queue WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) {
    throw std::runtime_error("mark_pending_retry: task " + std::string(id) + " not found");
  }
  const int64_t attempt = st.column_int64(0);
  const int64_t max_attempts = st.column_int64(1);
  const std::string state = st.column_text(2);
  st.reset();
  if (state != "claimed") {
    logging::get("dispatch::queue::store")
        ->warn(
            "mark_pending_retry: row not in claimed state; treating as failed dispatch_id={} "
            "current_state={}",
            id, state);
    conn->execute("UPDATE dispatch_queue SET last_error = ?2 WHERE id = ?1", id, cut);
    tx.commit();
    return {RetryOutcome::Failed, attempt};
  }
  if (attempt < max_attempts) {
    conn->execute(
        "UPDATE dispatch_queue SET state = 'pending', agent_id = NULL, lease_until = NULL, "
        "last_error = ?2 WHERE id = ?1",
        id, cut);
    tx.commit();
    return {RetryOutcome::Requeued, attempt};
  }
  conn->execute(
      "UPDATE dispatch_queue SET state = 'failed', done_at = ?2, lease_until = NULL, "
      "last_error = ?3 WHERE id = ?1",
      id, util::now_ms(), cut);
  tx.commit();
  return {RetryOutcome::Failed, attempt};
}

namespace {

CancelOutcome cancel_in(db::DbPool& pool, std::string_view id, std::string_view by,
                        const std::optional<std::string>& reason, bool pending_only) {
  auto conn = pool.get();
  db::Transaction tx(*conn);
  auto state = conn->query_scalar<std::string>("SELECT state FROM dispatch_queue WHERE id = ?1", id);
  if (!state) {
    tx.commit();
    return CancelOutcome::NotFound;
  }
  if (*state == "done" || *state == "failed" || *state == "cancelled") {
    tx.commit();
    return CancelOutcome::AlreadyTerminal;
  }
  if (pending_only && *state != "pending") {
    tx.commit();
    return CancelOutcome::NotPending;
  }
  conn->execute(
      "UPDATE dispatch_queue SET state = 'cancelled', done_at = ?2, lease_until = NULL, "
      "cancelled_by = ?3, cancel_reason = ?4 WHERE id = ?1",
      id, util::now_ms(), by, reason);
  tx.commit();
  return CancelOutcome::Cancelled;
}

}  // namespace

CancelOutcome DispatchQueueStore::cancel(std::string_view id, std::string_view cancelled_by,
                                         const std::optional<std::string>& reason) {
  return cancel_in(pool_, id, cancelled_by, reason, false);
}

CancelOutcome DispatchQueueStore::cancel_if_pending(std::string_view id,
                                                    std::string_view cancelled_by,
                                                    const std::optional<std::string>& reason) {
  return cancel_in(pool_, id, cancelled_by, reason, true);
}

ForkOutcome DispatchQueueStore::fork(std::string_view parent_id,
                                     const std::vector<ForkChild>& children) {
  const int64_t now = util::now_ms();
  std::vector<std::string> payloads;
  payloads.reserve(children.size());
  for (const auto& c : children) payloads.push_back(to_json_text(c.task));
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto state =
      conn->query_scalar<std::string>("SELECT state FROM dispatch_queue WHERE id = ?1", parent_id);
  if (!state) return {false, "absent"};
  if (*state != "pending") return {false, *state};
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& c = children[i];
    conn->execute(
        "INSERT INTO dispatch_queue (id, trace_id, state, priority, agent_id, lease_until, "
        "attempt, max_attempts, task_type, lane, domain, payload, enqueued_at, claimed_at) "
        "VALUES (?1, ?2, 'claimed', ?3, ?4, ?5, 1, 3, ?6, ?7, ?8, ?9, ?10, ?10)",
        c.task.id, c.task.trace_id, static_cast<int64_t>(c.task.priority), c.agent_id,
        c.lease_until, c.task.task_type, json_text(c.task.lane), c.task.domain, payloads[i], now);
  }
  if (!db::guarded_update(*conn,
                          "UPDATE dispatch_queue SET state = 'forked', done_at = ?2, "
                          "lease_until = NULL WHERE id = ?1 AND state = 'pending'",
                          parent_id, now)) {
    return {false, "raced"};
  }
  tx.commit();
  return {true, {}};
}

namespace {

// Ends the selected claims: back to pending, or failed when the attempts are used up.
std::vector<ReclaimedRow> reclaim_selected(db::Connection& conn, db::Statement& select,
                                           int64_t now, bool stuck_from_lease) {
  struct Sel {
    std::string id;
    std::optional<std::string> agent;
    std::optional<int64_t> at;
    int64_t attempt, max_attempts;
  };
  std::vector<Sel> sel;
  while (select.step()) {
    sel.push_back({select.column_text(0), select.column_opt_text(1), select.column_opt_int64(2),
                   select.column_int64(3), select.column_int64(4)});
  }
  select.reset();
  std::vector<ReclaimedRow> out;
  for (const auto& s : sel) {
    const bool exhausted = s.attempt >= s.max_attempts;
    bool changed;
    if (exhausted) {
      changed = db::guarded_update(
          conn,
          "UPDATE dispatch_queue SET state = 'failed', done_at = ?2, lease_until = NULL, "
          "last_error = ?3 WHERE id = ?1 AND state = 'claimed'",
          s.id, now,
          "claim abandoned after " + std::to_string(s.attempt) + " of " +
              std::to_string(s.max_attempts) + " attempts");
    } else {
      changed = db::guarded_update(conn,
                                   "UPDATE dispatch_queue SET state = 'pending', agent_id = NULL, "
                                   "lease_until = NULL WHERE id = ?1 AND state = 'claimed'",
                                   s.id);
    }
    if (!changed) continue;
    const int64_t stuck = s.at ? non_negative(now - *s.at) : 0;
    (void)stuck_from_lease;
    out.push_back({s.id, s.agent.value_or(""), stuck, exhausted});
  }
  return out;
}

}  // namespace

std::vector<ReclaimedRow> DispatchQueueStore::reclaim_expired_leases(int64_t now, int64_t limit) {
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto st = conn->prepare(
      "SELECT id, agent_id, lease_until, attempt, max_attempts FROM dispatch_queue "
      "WHERE state = 'claimed' AND lease_until < ?1 ORDER BY lease_until ASC LIMIT ?2");
  st.bind_all(now, limit);
  auto out = reclaim_selected(*conn, st, now, true);
  tx.commit();
  return out;
}

std::vector<ReclaimedRow> DispatchQueueStore::reclaim_claimed_before(int64_t now,
                                                                     int64_t claimed_before) {
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto st = conn->prepare(
      "SELECT id, agent_id, claimed_at, attempt, max_attempts FROM dispatch_queue "
      "WHERE state = 'claimed' AND (claimed_at IS NULL OR claimed_at < ?1) "
      "ORDER BY claimed_at ASC");
  st.bind(1, claimed_before);
  auto out = reclaim_selected(*conn, st, now, false);
  tx.commit();
  return out;
}

CleanupCounts DispatchQueueStore::cleanup_terminal_rows(int64_t now, int64_t done_retention_ms,
                                                        int64_t failed_retention_ms,
                                                        int64_t cancelled_retention_ms) {
  constexpr std::string_view kDelete =
      "DELETE FROM dispatch_queue WHERE state = ?1 AND done_at IS NOT NULL AND done_at < ?2";
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  CleanupCounts c;
  c.done = static_cast<uint64_t>(conn->execute(kDelete, "done", now - done_retention_ms));
  c.failed = static_cast<uint64_t>(conn->execute(kDelete, "failed", now - failed_retention_ms));
  c.cancelled =
      static_cast<uint64_t>(conn->execute(kDelete, "cancelled", now - cancelled_retention_ms));
  c.forked = static_cast<uint64_t>(conn->execute(kDelete, "forked", now - done_retention_ms));
  tx.commit();
  return c;
}

std::vector<DispatchQueueRow> DispatchQueueStore::list_pending_ordered(int64_t limit) {
  auto conn = pool_.get();
  return query_rows(*conn,
                    select_rows("WHERE state = 'pending' ORDER BY priority ASC, enqueued_at ASC "
                                "LIMIT ?1"),
                    limit);
}

std::vector<DispatchQueueRow> DispatchQueueStore::list_pending_before(int64_t enqueued_before,
                                                                      int64_t limit) {
  auto conn = pool_.get();
  return query_rows(*conn,
                    select_rows("WHERE state = 'pending' AND enqueued_at < ?1 "
                                "ORDER BY priority ASC, enqueued_at ASC LIMIT ?2"),
                    enqueued_before, limit);
}

std::vector<DispatchQueueRow> DispatchQueueStore::list_active_by_session(
    std::string_view origin_conversation_id) {
  auto conn = pool_.get();
  return query_rows(*conn,
                    select_rows("WHERE origin_conversation_id = ?1 AND state IN ('pending', "
                                "'claimed') ORDER BY enqueued_at ASC"),
                    origin_conversation_id);
}

std::vector<DispatchQueueRow> DispatchQueueStore::list_children_of(std::string_view parent_id) {
  auto conn = pool_.get();
  return query_rows(
      *conn,
      select_rows("WHERE json_extract(payload, '$.causation_id') = ?1 ORDER BY enqueued_at ASC"),
      parent_id);
}

std::optional<DispatchQueueRow> DispatchQueueStore::get(std::string_view id) {
  auto conn = pool_.get();
  return load_row(*conn, id);
}

std::vector<DispatchQueueRowSummary> DispatchQueueStore::list_summary(
    const std::optional<std::string>& state, const std::optional<std::string>& agent_id,
    int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, kMaxListLimit);
  // Only fixed texts and bound parameters make up the statement.
  std::string sql =
      "SELECT id, trace_id, task_type, lane, priority, state, agent_id, enqueued_at FROM "
      "dispatch_queue";
  if (state && agent_id) {
    sql += " WHERE state = ?1 AND agent_id = ?2";
  } else if (state) {
    sql += " WHERE state = ?1";
  } else if (agent_id) {
    sql += " WHERE agent_id = ?1";
  }
  if (!state) {
    sql += " ORDER BY enqueued_at DESC";
  } else if (*state == "done" || *state == "failed" || *state == "cancelled") {
    sql += " ORDER BY done_at DESC";
  } else if (*state == "pending" || *state == "claimed") {
    sql += " ORDER BY enqueued_at ASC";
  } else {
    sql += " ORDER BY enqueued_at DESC";
  }
  sql += " LIMIT " + std::to_string(limit);
  auto conn = pool_.get();
  auto st = conn->prepare(sql);
  int i = 0;
  if (state) st.bind(++i, *state);
  if (agent_id) st.bind(++i, *agent_id);
  std::vector<DispatchQueueRowSummary> out;
  while (st.step()) {
    out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                   clamp_priority(st.column_int64(4)), st.column_text(5), st.column_opt_text(6),
                   st.column_int64(7)});
  }
  return out;
}

QueueBacklogSnapshot DispatchQueueStore::backlog_snapshot(int64_t now) {
  QueueBacklogSnapshot s;
  s.computed_at = now;
  auto conn = pool_.get();
  auto count = [&](std::string_view sql, auto... args) -> uint32_t {
    try {
      return static_cast<uint32_t>(conn->query_scalar<int64_t>(sql, args...).value_or(0));
    } catch (const db::DbError&) {
      return 0;
    }
  };
  // Ended rows of the last day, through the partial index on their end time.
  s.total_failed_24h = count(
      "SELECT COUNT(*) FROM dispatch_queue WHERE state IN ('failed', 'cancelled') AND "
      "done_at >= ?1",
      now - kDayMs);
  // Every open figure in one pass over the covering partial index of open rows.
  try {
    auto st = conn->prepare_cached(
        "SELECT state, priority, agent_id, COUNT(*) FROM dispatch_queue "
        "WHERE state IN ('pending', 'claimed') GROUP BY state, priority, agent_id");
    while (st.step()) {
      const bool pending = st.column_text(0) == "pending";
      const auto p = st.column_int64(1);
      const auto n = static_cast<uint32_t>(st.column_int64(3));
      auto& entry = s.by_agent[st.column_opt_text(2).value_or("__unassigned")];
      if (pending) {
        s.total_pending += n;
        entry.pending += n;
        if (p >= 0 && p <= 2) s.by_priority[p] += n;
      } else {
        s.total_claimed += n;
        entry.claimed += n;
      }
    }
  } catch (const db::DbError&) {
  }
  try {
    // One seek per priority in the pending index instead of a walk over every pending row
    // (the store writes no other priority than 0, 1 and 2).
    if (auto oldest = conn->query_scalar<std::optional<int64_t>>(
            "SELECT MIN(m) FROM (SELECT MIN(enqueued_at) AS m FROM dispatch_queue WHERE state = ?1 "
            "AND priority = 0 UNION ALL SELECT MIN(enqueued_at) FROM dispatch_queue WHERE state = ?1 "
            "AND priority = 1 UNION ALL SELECT MIN(enqueued_at) FROM dispatch_queue WHERE state = ?1 "
            "AND priority = 2)",
            "pending");
        oldest && *oldest) {
      s.oldest_pending_age_ms = non_negative(now - **oldest);
    }
  } catch (const db::DbError&) {
  }
  return s;
}

}  // namespace nolva::dispatch
