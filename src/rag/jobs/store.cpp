#include "rag/jobs/store.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <limits>

#include "db/row_read.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::jobs {

namespace bj = boost::json;

const std::string_view kQuarantineMessage =
    "该任务多次中断后仍未完成（疑似处理此文件时导致应用异常退出），已自动隔离、不再重试。"
    "请确认原始文件可正常打开；如需重试，请删除该任务后重新导入这份文件。";

namespace {

constexpr std::string_view kColumns =
    "id, batch_id, source_type, source_path, source_size, source_hash, display_path, "
    "document_id, status, stage, stage_progress, total_progress, attempts, max_attempts, "
    "priority, created_at, started_at, finished_at, error, options, result, task_type, "
    "parent_job_id, payload, payload_hash, child_total, child_done, child_failed, vault_file_id";

// Indexes older files lack; the claim, the child counts and child de-duplication need them.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_rag_jobs_task_status
    ON rag_ingest_jobs(task_type, status, priority DESC, created_at);
CREATE INDEX IF NOT EXISTS idx_rag_jobs_parent ON rag_ingest_jobs(parent_job_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_jobs_emit_dedup
    ON rag_ingest_jobs(parent_job_id, task_type, payload_hash)
    WHERE parent_job_id IS NOT NULL AND payload_hash IS NOT NULL;
)sql";

constexpr std::string_view kActive = "('queued','running','blocked')";

std::string select_sql(std::string_view tail) {
  return fmt::format("SELECT {} FROM rag_ingest_jobs {}", kColumns, tail);
}

std::optional<bj::value> json_column(const db::Statement& st, int col) {
  auto text = st.column_opt_text(col);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<std::string> json_text(const std::optional<bj::value>& v) {
  if (!v) return std::nullopt;
  try {
    return util::json::dump(*v);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string error_text(const IngestJobError& e) { return util::json::dump(e.to_json()); }

// Throws DbError for a row that cannot be read.
IngestJob row_to_job(const db::Statement& st) {
  namespace rows = db::rows;
  IngestJob j;
  j.id = rows::text(st, 0);
  j.batch_id = st.column_opt_text(1);
  j.source_type = rows::text(st, 2);
  j.source_path = st.column_opt_text(3);
  if (auto s = st.column_opt_int64(4)) j.source_size = static_cast<std::uint64_t>(*s);
  j.source_hash = st.column_opt_text(5);
  j.display_path = st.column_opt_text(6);
  j.document_id = st.column_opt_text(7);
  j.status = status_from_db(rows::text(st, 8));
  j.stage = stage_from_db(rows::text(st, 9));
  j.stage_progress = static_cast<std::uint8_t>(rows::integer(st, 10));
  j.total_progress = static_cast<std::uint8_t>(rows::integer(st, 11));
  j.attempts = static_cast<std::uint32_t>(rows::integer(st, 12));
  j.max_attempts = static_cast<std::uint32_t>(rows::integer(st, 13));
  const auto priority = rows::integer(st, 14);
  if (priority < std::numeric_limits<std::int32_t>::min() ||
      priority > std::numeric_limits<std::int32_t>::max())
    throw db::DbError(fmt::format("priority out of range: {}", priority));
  j.priority = static_cast<std::int32_t>(priority);
  j.created_at = rows::integer(st, 15);
  j.started_at = st.column_opt_int64(16);
  j.finished_at = st.column_opt_int64(17);
  if (auto e = st.column_opt_text(18)) j.error = IngestJobError::from_db(*e);
  j.options = json_column(st, 19);
  j.result = json_column(st, 20);
  j.task_type = task_type_from_db(rows::text(st, 21));
  j.parent_job_id = st.column_opt_text(22);
  j.payload = json_column(st, 23);
  j.payload_hash = st.column_opt_text(24);
  j.child_total = static_cast<std::uint32_t>(rows::integer(st, 25));
  j.child_done = static_cast<std::uint32_t>(rows::integer(st, 26));
  j.child_failed = static_cast<std::uint32_t>(rows::integer(st, 27));
  j.vault_file_id = st.column_opt_text(28);
  return j;
}

// Rows that cannot be read are left out; a failing query is an error.
template <class... A>
std::vector<IngestJob> read_jobs(db::Connection& conn, const std::string& sql, const A&... args) {
  auto st = conn.prepare(sql);
  st.bind_all(args...);
  std::vector<IngestJob> out;
  while (st.step()) {
    try {
      out.push_back(row_to_job(st));
    } catch (const db::DbError&) {
    }
  }
  return out;
}

// The first row, or none when there is no row or it cannot be read.
template <class... A>
std::optional<IngestJob> read_job(db::Connection& conn, const std::string& sql, const A&... args) {
  auto st = conn.prepare(sql);
  st.bind_all(args...);
  if (!st.step()) return std::nullopt;
  try {
    return row_to_job(st);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

std::optional<IngestJob> get_on(db::Connection& conn, std::string_view id) {
  return read_job(conn, select_sql("WHERE id = ?1"), id);
}

struct ParentCounters {
  std::int64_t total = 0, done = 0, failed = 0;
};

// Releases the parent's blocked aggregate children once every other child has finished.
bool release_aggregate(db::Connection& conn, std::string_view parent, const ParentCounters& c) {
  const auto aggregates = conn.query_scalar<std::int64_t>(
                                  "SELECT COUNT(*) FROM rag_ingest_jobs WHERE parent_job_id = ?1 "
                                  "AND task_type = 'aggregate'",
                                  parent)
                              .value_or(0);
  const auto others = c.total - aggregates;
  if (others < 1 || c.done + c.failed < others) return false;
  return conn.execute(
             "UPDATE rag_ingest_jobs SET status = 'queued', stage = 'queued', stage_progress = 0 "
             "WHERE parent_job_id = ?1 AND task_type = 'aggregate' AND status = 'blocked'",
             parent) > 0;
}

// After a child finished: its parent's counters (read after the update) and the release.
ChildCounts count_child_finish(db::Connection& conn, std::string_view parent, bool failed) {
  conn.execute(failed ? "UPDATE rag_ingest_jobs SET child_failed = child_failed + 1 WHERE id = ?1"
                      : "UPDATE rag_ingest_jobs SET child_done = child_done + 1 WHERE id = ?1",
               parent);
  auto st = conn.prepare(
      "SELECT child_total, child_done, child_failed FROM rag_ingest_jobs WHERE id = ?1");
  st.bind_all(parent);
  if (!st.step()) throw RagError::not_found("row not found");
  ParentCounters c{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
  ChildCounts out;
  out.child_total = static_cast<std::uint32_t>(c.total);
  out.child_done = static_cast<std::uint32_t>(c.done);
  out.child_failed = static_cast<std::uint32_t>(c.failed);
  out.aggregate_released = release_aggregate(conn, parent, c);
  out.applied = true;
  return out;
}

constexpr std::string_view kCompleteSql =
    "UPDATE rag_ingest_jobs SET status = 'completed', stage = 'done', stage_progress = 100, "
    "total_progress = 100, finished_at = ?2, result = ?3, error = NULL, next_retry_at = NULL "
    "WHERE id = ?1 AND status = 'running'";

}  // namespace

JobStore::JobStore(db::DbPool pool) : pool_(std::move(pool)) {
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->exec(kIndexes);
  });
}

void JobStore::insert(const IngestJob& j) const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    auto st = conn->prepare(
        "INSERT INTO rag_ingest_jobs (id, batch_id, source_type, source_path, source_size, "
        "source_hash, display_path, document_id, status, stage, stage_progress, total_progress, "
        "attempts, max_attempts, next_retry_at, error, result, options, priority, created_at, "
        "started_at, finished_at, task_type, parent_job_id, payload, payload_hash, child_total, "
        "child_done, child_failed, vault_file_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, NULL, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
        "?26, ?27, ?28, ?29)");
    std::optional<std::int64_t> size;
    if (j.source_size) size = static_cast<std::int64_t>(*j.source_size);
    std::optional<std::string> error;
    if (j.error) error = error_text(*j.error);
    st.bind_all(j.id, j.batch_id, j.source_type, j.source_path, size, j.source_hash, j.display_path,
                j.document_id, to_text(j.status), to_text(j.stage),
                static_cast<std::int64_t>(j.stage_progress),
                static_cast<std::int64_t>(j.total_progress), static_cast<std::int64_t>(j.attempts),
                static_cast<std::int64_t>(j.max_attempts), error, json_text(j.result),
                json_text(j.options), static_cast<std::int64_t>(j.priority), j.created_at,
                j.started_at, j.finished_at, to_text(j.task_type), j.parent_job_id,
                json_text(j.payload), j.payload_hash, static_cast<std::int64_t>(j.child_total),
                static_cast<std::int64_t>(j.child_done), static_cast<std::int64_t>(j.child_failed),
                j.vault_file_id);
    st.run();
  });
}

std::uint64_t JobStore::emit_children(std::string_view parent_id,
                                      const std::vector<IngestJob>& children) const {
  if (children.empty()) return 0;
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    std::uint64_t inserted = 0;
    for (const auto& c : children) {
      std::optional<std::int64_t> size;
      if (c.source_size) size = static_cast<std::int64_t>(*c.source_size);
      inserted += static_cast<std::uint64_t>(conn->execute(
          "INSERT OR IGNORE INTO rag_ingest_jobs (id, batch_id, source_type, source_path, "
          "source_size, source_hash, display_path, document_id, status, stage, stage_progress, "
          "total_progress, attempts, max_attempts, options, priority, created_at, task_type, "
          "parent_job_id, payload, payload_hash, vault_file_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)",
          c.id, c.batch_id, c.source_type, c.source_path, size, c.source_hash, c.display_path,
          c.document_id, to_text(c.status), to_text(c.stage),
          static_cast<std::int64_t>(c.stage_progress), static_cast<std::int64_t>(c.total_progress),
          static_cast<std::int64_t>(c.attempts), static_cast<std::int64_t>(c.max_attempts),
          json_text(c.options), static_cast<std::int64_t>(c.priority), c.created_at,
          to_text(c.task_type), c.parent_job_id, json_text(c.payload), c.payload_hash,
          c.vault_file_id));
    }
    conn->execute(
        "UPDATE rag_ingest_jobs SET "
        "child_total = (SELECT COUNT(*) FROM rag_ingest_jobs c WHERE c.parent_job_id = ?1), "
        "child_done = (SELECT COUNT(*) FROM rag_ingest_jobs c WHERE c.parent_job_id = ?1 "
        "AND c.status = 'completed'), "
        "child_failed = (SELECT COUNT(*) FROM rag_ingest_jobs c WHERE c.parent_job_id = ?1 "
        "AND c.status = 'failed') WHERE id = ?1",
        parent_id);
    tx.commit();
    return inserted;
  });
}

std::vector<IngestJob> JobStore::claim_batch_by_type(std::optional<TaskType> task_type,
                                                     std::uint32_t limit) const {
  if (limit == 0) return {};
  return with_rag_errors([&] {
    const auto now = util::now_ms();
    auto conn = pool_.get();
    std::vector<std::string> ids;
    {
      db::Transaction tx(*conn);
      auto st = conn->prepare(
          "SELECT id FROM rag_ingest_jobs WHERE status = 'queued' AND attempts < max_attempts "
          "AND (next_retry_at IS NULL OR next_retry_at <= ?1) "
          "AND (?2 IS NULL OR task_type = ?2) "
          "ORDER BY priority DESC, created_at ASC LIMIT ?3");
      std::optional<std::string> type;
      if (task_type) type = std::string(to_text(*task_type));
      st.bind_all(now, type, static_cast<std::int64_t>(limit));
      while (st.step()) ids.push_back(st.column_text(0));
      for (const auto& id : ids)
        conn->execute(
            "UPDATE rag_ingest_jobs SET status = 'running', started_at = ?2, "
            "attempts = attempts + 1 WHERE id = ?1",
            id, now);
      tx.commit();
    }
    std::vector<IngestJob> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
      if (auto j = get_on(*conn, id)) out.push_back(std::move(*j));
    return out;
  });
}

std::optional<IngestJob> JobStore::claim_next() const {
  auto jobs = claim_batch_by_type(std::nullopt, 1);
  if (jobs.empty()) return std::nullopt;
  return std::move(jobs.front());
}

ChildCounts JobStore::complete_child(std::string_view child_id, std::string_view parent_id,
                                     const std::optional<bj::value>& result) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto now = util::now_ms();
    ChildCounts out;
    if (conn->execute(kCompleteSql, child_id, now, json_text(result)) > 0)
      out = count_child_finish(*conn, parent_id, false);
    tx.commit();
    return out;
  });
}

ChildCounts JobStore::fail_child(std::string_view child_id, std::string_view parent_id,
                                 const IngestJobError& error,
                                 std::optional<std::int64_t> retry_at) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto now = util::now_ms();
    ChildCounts out;
    const bool requeue = retry_at.has_value();
    std::optional<std::int64_t> finished;
    if (!requeue) finished = now;
    const auto changed = conn->execute(
        "UPDATE rag_ingest_jobs SET status = ?2, error = ?3, next_retry_at = ?4, "
        "finished_at = ?5 WHERE id = ?1 AND status = 'running'",
        child_id, requeue ? "queued" : "failed", error_text(error), retry_at, finished);
    if (changed > 0) {
      if (requeue) {
        out.applied = true;
      } else {
        out = count_child_finish(*conn, parent_id, true);
      }
    }
    tx.commit();
    return out;
  });
}

bool JobStore::mark_completed(std::string_view id, const std::optional<bj::value>& result) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return conn->execute(kCompleteSql, id, util::now_ms(), json_text(result)) > 0;
  });
}

bool JobStore::mark_failed(std::string_view id, const IngestJobError& error,
                           std::optional<std::int64_t> retry_at) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    if (retry_at)
      return conn->execute(
                 "UPDATE rag_ingest_jobs SET status = 'queued', error = ?2, next_retry_at = ?3, "
                 "finished_at = NULL, started_at = NULL WHERE id = ?1 AND status = 'running'",
                 id, error_text(error), *retry_at) > 0;
    return conn->execute(
               "UPDATE rag_ingest_jobs SET status = 'failed', error = ?2, next_retry_at = NULL, "
               "finished_at = ?3 WHERE id = ?1 AND status = 'running'",
               id, error_text(error), util::now_ms()) > 0;
  });
}

bool JobStore::mark_cancelled(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return conn->execute(fmt::format("UPDATE rag_ingest_jobs SET status = 'cancelled', "
                                     "finished_at = ?2 WHERE id = ?1 AND status IN {}",
                                     kActive),
                         id, util::now_ms()) > 0;
  });
}

std::uint64_t JobStore::cancel_cascade(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto now = util::now_ms();
    const auto n = conn->execute(
        fmt::format("UPDATE rag_ingest_jobs SET status = 'cancelled', finished_at = ?2 "
                    "WHERE parent_job_id = ?1 AND status IN {}",
                    kActive),
        id, now);
    conn->execute(fmt::format("UPDATE rag_ingest_jobs SET status = 'cancelled', finished_at = ?2 "
                              "WHERE id = ?1 AND status IN {}",
                              kActive),
                  id, now);
    tx.commit();
    return static_cast<std::uint64_t>(n);
  });
}

bool JobStore::release_claim(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return conn->execute(
               "UPDATE rag_ingest_jobs SET status = 'queued', stage = 'queued', "
               "stage_progress = 0, started_at = NULL, "
               "attempts = CASE WHEN attempts > 0 THEN attempts - 1 ELSE 0 END "
               "WHERE id = ?1 AND status = 'running'",
               id) > 0;
  });
}

std::uint64_t JobStore::recover_orphans() const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto now = util::now_ms();
    auto changed = conn->execute(
        "UPDATE rag_ingest_jobs SET status = 'queued', stage = 'queued', stage_progress = 0, "
        "started_at = NULL WHERE status = 'running'");
    const IngestJobError quarantine{IngestJobStage::kQueued, std::string(kQuarantineMessage),
                                    false};
    changed += conn->execute(
        "UPDATE rag_ingest_jobs SET status = 'failed', next_retry_at = NULL, finished_at = ?1, "
        "error = ?2 WHERE status = 'queued' AND attempts >= max_attempts",
        now, error_text(quarantine));
    std::vector<std::string> parents;
    {
      auto st = conn->prepare(
          "SELECT DISTINCT parent_job_id FROM rag_ingest_jobs WHERE parent_job_id IS NOT NULL");
      while (st.step()) parents.push_back(st.column_text(0));
    }
    for (const auto& p : parents) {
      auto st = conn->prepare(
          "SELECT COUNT(*), "
          "COALESCE(SUM(status = 'completed' AND task_type <> 'aggregate'), 0), "
          "COALESCE(SUM(status = 'failed' AND task_type <> 'aggregate'), 0) "
          "FROM rag_ingest_jobs WHERE parent_job_id = ?1");
      st.bind_all(p);
      st.step();
      ParentCounters c{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
      conn->execute(
          "UPDATE rag_ingest_jobs SET child_total = ?2, child_done = ?3, child_failed = ?4 "
          "WHERE id = ?1",
          p, c.total, c.done, c.failed);
      if (release_aggregate(*conn, p, c)) changed += conn->changes();
    }
    tx.commit();
    return static_cast<std::uint64_t>(changed);
  });
}

bool JobStore::reset_for_retry(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const bool reset =
        conn->execute(
            "UPDATE rag_ingest_jobs SET status = 'queued', stage = 'queued', stage_progress = 0, "
            "total_progress = 0, attempts = 0, error = NULL, next_retry_at = NULL, "
            "started_at = NULL, finished_at = NULL, child_total = 0, child_done = 0, "
            "child_failed = 0 WHERE id = ?1 AND status IN ('failed', 'cancelled')",
            id) > 0;
    if (reset) conn->execute("DELETE FROM rag_ingest_jobs WHERE parent_job_id = ?1", id);
    tx.commit();
    return reset;
  });
}

std::optional<IngestJob> JobStore::get(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return get_on(*conn, id);
  });
}

std::optional<IngestJob> JobStore::find_latest_completed_by_display_path(
    std::string_view path) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return read_job(*conn,
                    select_sql("WHERE status = 'completed' AND display_path = ?1 AND task_type IN "
                               "('parse', 'pipeline', 'aggregate') ORDER BY finished_at IS NULL, "
                               "finished_at DESC, created_at DESC LIMIT 1"),
                    path);
  });
}

std::vector<IngestJob> JobStore::list_active(std::int64_t limit) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return read_jobs(*conn,
                     select_sql(fmt::format("WHERE status IN {} AND (parent_job_id IS NULL OR "
                                            "task_type IN ('parse', 'aggregate')) "
                                            "ORDER BY created_at ASC LIMIT ?1",
                                            kActive)),
                     limit);
  });
}

std::vector<IngestJob> JobStore::list_recent(std::int64_t limit) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return read_jobs(
        *conn, select_sql("WHERE parent_job_id IS NULL ORDER BY created_at DESC LIMIT ?1"), limit);
  });
}

std::vector<IngestJob> JobStore::list_by_batch(std::string_view batch_id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return read_jobs(*conn, select_sql("WHERE batch_id = ?1 ORDER BY created_at ASC"), batch_id);
  });
}

std::vector<IngestJob> JobStore::list_children(std::string_view parent_id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return read_jobs(*conn,
                     select_sql("WHERE parent_job_id = ?1 ORDER BY task_type ASC, created_at ASC"),
                     parent_id);
  });
}

std::uint64_t JobStore::remove(std::string_view id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto n = conn->execute(
        "DELETE FROM rag_ingest_jobs WHERE id = ?1 "
        "AND status IN ('completed', 'failed', 'cancelled')",
        id);
    if (n == 1) {
      conn->execute("UPDATE rag_files SET ingest_job_id = NULL WHERE ingest_job_id = ?1", id);
      conn->execute("DELETE FROM rag_ingest_jobs WHERE parent_job_id = ?1", id);
    }
    tx.commit();
    return static_cast<std::uint64_t>(n);
  });
}

std::uint64_t JobStore::delete_terminal() const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    constexpr std::string_view kTerminal = "('completed', 'failed', 'cancelled')";
    conn->execute(
        fmt::format("UPDATE rag_files SET ingest_job_id = NULL WHERE ingest_job_id IN "
                    "(SELECT id FROM rag_ingest_jobs WHERE status IN {})",
                    kTerminal));
    conn->execute(
        fmt::format("DELETE FROM rag_ingest_jobs WHERE parent_job_id IN "
                    "(SELECT id FROM rag_ingest_jobs WHERE status IN {})",
                    kTerminal));
    const auto n =
        conn->execute(fmt::format("DELETE FROM rag_ingest_jobs WHERE status IN {}", kTerminal));
    tx.commit();
    return static_cast<std::uint64_t>(n);
  });
}

std::vector<std::string> JobStore::active_children_of_finished_parents() const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    auto st = conn->prepare(fmt::format(
        "SELECT c.id FROM rag_ingest_jobs c JOIN rag_ingest_jobs p ON p.id = c.parent_job_id "
        "WHERE c.status IN {} AND p.status IN ('completed', 'failed', 'cancelled')",
        kActive));
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.column_text(0));
    return ids;
  });
}

}  // namespace nolva::rag::jobs
