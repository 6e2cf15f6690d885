#include "dispatch/records.hpp"

#include <array>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::dispatch::results {

namespace {
constexpr std::array<std::string_view, 4> kStatus{"ok", "partial", "failed", "cancelled"};

std::optional<std::string> json_text_or_null(const std::optional<boost::json::value>& v) {
  if (!v || v->is_null()) return std::nullopt;
  return util::json::dump(*v);
}
}  // namespace

std::string_view text_of(DispatchRunStatus s) { return kStatus[static_cast<int>(s)]; }

DispatchRunStatus status_from_str_or_failed(std::string_view text) {
  for (std::size_t i = 0; i < kStatus.size(); ++i) {
    if (kStatus[i] == text) return static_cast<DispatchRunStatus>(i);
  }
  return DispatchRunStatus::Failed;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  if (util::char_count(text) <= max_chars) return std::string(text);
  auto cut = util::truncate_chars(text, max_chars);  // ends in "…"
  return cut + "(truncated)";
}

void upsert(db::Connection& conn, const DispatchResult& r) {
  const auto data = json_text_or_null(r.data);
  const auto snapshot = json_text_or_null(r.task_snapshot);
  std::optional<std::string> instruction, caller_context;
  if (r.instruction) instruction = truncate_chars(*r.instruction, 8000);
  if (r.caller_context) caller_context = truncate_chars(*r.caller_context, 1000);
  conn.execute(
      "INSERT INTO dispatch_results (correlation_id, dispatch_id, agent_id, task_type, status, "
      "summary, data, error, tokens_used, elapsed_ms, finished_at, task_id, plan_step_id, "
      "instruction, caller_agent_id, caller_context, task_snapshot) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT(correlation_id) DO "
      "UPDATE SET dispatch_id = excluded.dispatch_id, agent_id = excluded.agent_id, task_type = "
      "excluded.task_type, status = excluded.status, summary = excluded.summary, data = "
      "excluded.data, error = excluded.error, tokens_used = excluded.tokens_used, elapsed_ms = "
      "excluded.elapsed_ms, finished_at = excluded.finished_at, task_id = excluded.task_id, "
      "plan_step_id = excluded.plan_step_id, instruction = excluded.instruction, "
      "caller_agent_id = excluded.caller_agent_id, caller_context = excluded.caller_context, "
      "task_snapshot = excluded.task_snapshot",
      r.correlation_id, r.dispatch_id, r.agent_id, r.task_type, text_of(r.status), r.summary, data,
      r.error, static_cast<int64_t>(r.tokens_used), r.elapsed_ms, r.finished_at, r.task_id,
      r.plan_step_id, instruction, r.caller_agent_id, caller_context, snapshot);
}

std::optional<DispatchResult> find(db::Connection& conn, std::string_view correlation_id) {
  auto st = conn.prepare_cached(
      "SELECT correlation_id, dispatch_id, agent_id, task_type, status, summary, data, error, "
      "tokens_used, elapsed_ms, finished_at, task_id, plan_step_id, instruction, caller_agent_id, "
      "caller_context, task_snapshot FROM dispatch_results WHERE correlation_id = ?1");
  st.bind(1, correlation_id);
  if (!st.step()) return std::nullopt;
  auto parsed = [&](int col) -> std::optional<boost::json::value> {
    auto text = st.column_opt_text(col);
    if (!text) return std::nullopt;
    auto doc = util::json::parse(*text);
    if (!doc) return std::nullopt;
    return std::move(doc->value);
  };
  DispatchResult r;
  r.correlation_id = st.column_text(0);
  r.dispatch_id = st.column_text(1);
  r.agent_id = st.column_text(2);
  r.task_type = st.column_text(3);
  r.status = status_from_str_or_failed(st.column_text(4));
  r.summary = st.column_text(5);
  r.data = parsed(6).value_or(boost::json::value());
  r.error = st.column_opt_text(7);
  r.tokens_used = static_cast<uint64_t>(st.column_int64(8));
  r.elapsed_ms = st.column_int64(9);
  r.finished_at = st.column_int64(10);
  r.task_id = st.column_opt_text(11);
  r.plan_step_id = st.column_opt_text(12);
  r.instruction = st.column_opt_text(13);
  r.caller_agent_id = st.column_opt_text(14);
  r.caller_context = st.column_opt_text(15);
  r.task_snapshot = parsed(16);
  return r;
}

}  // namespace nolva::dispatch::results

namespace nolva::dispatch::checkpoints {

std::optional<DispatchCheckpoint> get(db::Connection& conn, std::string_view dispatch_id) {
  auto st = conn.prepare_cached(
      "SELECT dispatch_id, agent_id, identity_id, turn_count, working_memory_blob, "
      "suspend_reason, suspend_payload, created_at_ms, updated_at_ms FROM dispatch_checkpoints "
      "WHERE dispatch_id = ?1");
  st.bind(1, dispatch_id);
  if (!st.step()) return std::nullopt;
  return DispatchCheckpoint{st.column_text(0),       st.column_text(1),      st.column_text(2),
                            st.column_int64(3),      st.column_blob(4),      st.column_opt_text(5),
                            st.column_opt_text(6),   st.column_int64(7),     st.column_int64(8)};
}

void upsert(db::Connection& conn, const DispatchCheckpoint& c) {
  conn.execute(
      "INSERT INTO dispatch_checkpoints (dispatch_id, agent_id, identity_id, turn_count, "
      "working_memory_blob, suspend_reason, suspend_payload, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(dispatch_id) DO UPDATE SET "
      "agent_id = excluded.agent_id, identity_id = excluded.identity_id, turn_count = "
      "excluded.turn_count, working_memory_blob = excluded.working_memory_blob, suspend_reason = "
      "excluded.suspend_reason, suspend_payload = excluded.suspend_payload, updated_at_ms = "
      "excluded.updated_at_ms",
      c.dispatch_id, c.agent_id, c.identity_id, c.turn_count, db::Blob{c.working_memory_blob},
      c.suspend_reason, c.suspend_payload, util::now_ms());
}

void remove(db::Connection& conn, std::string_view dispatch_id) {
  conn.execute("DELETE FROM dispatch_checkpoints WHERE dispatch_id = ?1", dispatch_id);
}

int64_t delete_older_than(db::Connection& conn, int64_t cutoff_ms) {
  return conn.execute("DELETE FROM dispatch_checkpoints WHERE updated_at_ms < ?1", cutoff_ms);
}

}  // namespace nolva::dispatch::checkpoints
