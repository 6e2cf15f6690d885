// The consolidation records of the memory store: the per-identity lock (whose
// start time doubles as the time of the last run), the run log and the
// snapshots taken before a run changes anything.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "db/memories.hpp"
#include "db/store_error.hpp"
#include "db/timestamps.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace nolva::db::memories {

namespace json = boost::json;

bool MemoryStore::try_acquire_lock(std::string_view identity_id, std::string_view holder,
                                   int64_t ttl_secs) {
  auto conn = pool_.get();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string now = rfc3339_from_ns(now_ns);
  constexpr int64_t kNs = 1'000'000'000;
  const std::string expires =
      (ttl_secs > (std::numeric_limits<int64_t>::max() - now_ns) / kNs || ttl_secs < -now_ns / kNs)
          ? std::string()
          : rfc3339_from_ns(now_ns + ttl_secs * kNs);
  if (expires.empty()) {
    throw StoreError(ErrorKind::InvalidInput,
                     fmt::format("lock expiry out of range: {} seconds", ttl_secs));
  }
  // Texts of one UTC form compare in time order.
  conn->execute("DELETE FROM memory_consolidation_lock WHERE identity_id = ?1 AND expires_at < ?2",
                identity_id, now);
  // The primary key decides between concurrent callers: one insert wins.
  return conn->execute(
             "INSERT OR IGNORE INTO memory_consolidation_lock (identity_id, locked_by, locked_at, "
             "expires_at) VALUES (?1, ?2, ?3, ?4)",
             identity_id, holder, now, expires) > 0;
}

void MemoryStore::release_lock(std::string_view identity_id) {
  pool_.get()->execute("DELETE FROM memory_consolidation_lock WHERE identity_id = ?1", identity_id);
}

void MemoryStore::rollback_lock(std::string_view identity_id, int64_t earlier_start_secs) {
  auto conn = pool_.get();
  if (earlier_start_secs == 0) {
    conn->execute("DELETE FROM memory_consolidation_lock WHERE identity_id = ?1", identity_id);
    return;
  }
  conn->execute("UPDATE memory_consolidation_lock SET locked_at = ?1 WHERE identity_id = ?2",
                rfc3339_from_seconds(earlier_start_secs), identity_id);
}

std::optional<int64_t> MemoryStore::read_last_consolidated_at(std::string_view identity_id) {
  auto conn = pool_.get();
  auto st = conn->prepare("SELECT locked_at FROM memory_consolidation_lock WHERE identity_id = ?1");
  st.bind_all(identity_id);
  if (!st.step()) return std::nullopt;
  if (st.is_null(0)) throw DbError("Invalid column type Null at index: 0");
  return parse_rfc3339_seconds(st.column_text(0)).value_or(0);
}

std::string MemoryStore::begin_consolidation_log(std::string_view identity_id,
                                                 int64_t input_count) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::string id = fmt::format("dream_{}", secs);
  pool_.get()->execute(
      "INSERT INTO memory_consolidation_log (id, identity_id, phase, input_count, status) "
      "VALUES (?1, ?2, 'snapshot', ?3, 'running')",
      id, identity_id, input_count);
  return id;
}

void MemoryStore::complete_consolidation_log(std::string_view log_id, int64_t merged,
                                             int64_t deleted, int64_t output, int64_t duration_ms,
                                             std::string_view status,
                                             const std::optional<std::string>& error) {
  pool_.get()->execute(
      "UPDATE memory_consolidation_log SET merged_count = ?1, deleted_count = ?2, "
      "output_count = ?3, duration_ms = ?4, status = ?5, error_message = ?6, "
      "completed_at = CURRENT_TIMESTAMP WHERE id = ?7",
      merged, deleted, output, duration_ms, status, error, log_id);
}

std::string MemoryStore::create_snapshot(std::string_view identity_id,
                                         std::string_view consolidation_id) {
  const auto memories = list_all_for_identity(identity_id);
  json::array data;
  for (const auto& m : memories) data.emplace_back(to_json(m));
  const std::string text = util::json::dump(data);
  auto conn = pool_.get();
  return insert_with_fresh_id([] { return "snap_" + util::uuid_v4().substr(0, 8); },
                              [&](const std::string& id) {
                                conn->execute(
                                    "INSERT INTO memory_snapshots (id, identity_id, "
                                    "snapshot_data, memory_count, consolidation_id) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                                    id, identity_id, text, static_cast<int64_t>(memories.size()),
                                    consolidation_id);
                              });
}

}  // namespace nolva::db::memories
