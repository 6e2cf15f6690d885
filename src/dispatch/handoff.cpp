#include "dispatch/handoff.hpp"

#include <fmt/format.h>

#include "dispatch/records.hpp"
#include "util/json.hpp"

namespace nolva::dispatch::handoff {

namespace {

using Kind = HandoffError::Kind;

HandoffError db_error(const std::exception& e) { return {Kind::Db, e.what()}; }

constexpr std::string_view kSelect =
    "SELECT id, origin_dispatch_id, origin_agent_id, origin_agent_def_id, origin_instruction, "
    "identity_id, created_at_ms, expires_at_ms, completion_status, goal_summary, "
    "progress_summary, last_step_description, next_step_hint, blockers, partial_artifacts, "
    "environment_snapshot, handoff_count, locked_by, locked_until_ms, consumed_at_ms, "
    "consumed_by FROM dispatch_handoff_states WHERE id = ?1";

std::vector<std::string> blockers_of(const std::string& text) {
  std::vector<std::string> out;
  auto doc = util::json::parse(text);
  if (!doc || !doc->value.is_array()) return {};
  for (const auto& v : doc->value.get_array()) {
    if (!v.is_string()) return {};
    out.emplace_back(v.get_string());
  }
  return out;
}

boost::json::value json_or_null(const std::string& text) {
  auto doc = util::json::parse(text);
  return doc ? std::move(doc->value) : boost::json::value();
}

DispatchHandoffState row_to_state(db::Statement& st) {
  DispatchHandoffState s;
  s.id = st.column_text(0);
  s.origin_dispatch_id = st.column_text(1);
  s.origin_agent_id = st.column_text(2);
  s.origin_agent_def_id = st.column_text(3);
  s.origin_instruction = st.column_text(4);
  s.identity_id = st.column_text(5);
  s.created_at_ms = st.column_int64(6);
  s.expires_at_ms = st.column_int64(7);
  s.completion_status = st.column_text(8);
  s.goal_summary = st.column_text(9);
  s.progress_summary = st.column_text(10);
  s.last_step_description = st.column_text(11);
  s.next_step_hint = st.column_text(12);
  s.blockers = blockers_of(st.column_text(13));
  s.partial_artifacts = json_or_null(st.column_text(14));
  s.environment_snapshot = json_or_null(st.column_text(15));
  s.handoff_count = static_cast<uint32_t>(st.column_int64(16));
  s.locked_by = st.column_opt_text(17);
  s.locked_until_ms = st.column_opt_int64(18);
  s.consumed_at_ms = st.column_opt_int64(19);
  s.consumed_by = st.column_opt_text(20);
  return s;
}

std::optional<DispatchHandoffState> load(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kSelect);
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return row_to_state(st);
}

// The first check that refuses `s` to `holder` at `now`.
std::optional<HandoffError> refusal(const DispatchHandoffState& s, std::string_view holder,
                                    int64_t now) {
  if (s.consumed_at_ms && s.consumed_by) {
    return HandoffError{Kind::AlreadyConsumed, fmt::format("handoff already consumed at {} by {}",
                                                           *s.consumed_at_ms, *s.consumed_by)};
  }
  if (s.handoff_count >= kMaxHandoffCount) {
    return HandoffError{Kind::MaxCountExceeded,
                        fmt::format("handoff exceeded max count ({}); refusing further handoff",
                                    kMaxHandoffCount)};
  }
  if (s.expires_at_ms < now) {
    return HandoffError{Kind::Expired,
                        fmt::format("handoff expired at {}; current {}", s.expires_at_ms, now)};
  }
  if (s.locked_by && s.locked_until_ms && *s.locked_until_ms > now && *s.locked_by != holder) {
    return HandoffError{Kind::Locked, fmt::format("handoff locked by {} until {}; current {}",
                                                  *s.locked_by, *s.locked_until_ms, now)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, HandoffError> insert(db::Connection& conn, const DispatchHandoffState& s) {
  std::string blockers, artifacts, environment;
  try {
    boost::json::array list;
    for (const auto& b : s.blockers) list.emplace_back(b);
    blockers = util::json::dump(list);
    artifacts = util::json::dump(s.partial_artifacts);
    environment = util::json::dump(s.environment_snapshot);
  } catch (const std::exception& e) {
    return std::unexpected(HandoffError{Kind::Json, e.what()});
  }
  try {
    conn.execute(
        "INSERT INTO dispatch_handoff_states (id, origin_dispatch_id, origin_agent_id, "
        "origin_agent_def_id, origin_instruction, identity_id, created_at_ms, expires_at_ms, "
        "completion_status, goal_summary, progress_summary, last_step_description, "
        "next_step_hint, blockers, partial_artifacts, environment_snapshot, handoff_count, "
        "locked_by, locked_until_ms, consumed_at_ms, consumed_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
        s.id, s.origin_dispatch_id, s.origin_agent_id, s.origin_agent_def_id,
        results::truncate_chars(s.origin_instruction, 8000), s.identity_id, s.created_at_ms,
        s.expires_at_ms, s.completion_status, s.goal_summary, s.progress_summary,
        s.last_step_description, s.next_step_hint, blockers, artifacts, environment,
        static_cast<int64_t>(s.handoff_count), s.locked_by, s.locked_until_ms, s.consumed_at_ms,
        s.consumed_by);
  } catch (const std::exception& e) {
    return std::unexpected(db_error(e));
  }
  return {};
}

std::expected<std::optional<DispatchHandoffState>, HandoffError> get(db::Connection& conn,
                                                                      std::string_view id) {
  try {
    return load(conn, id);
  } catch (const std::exception& e) {
    return std::unexpected(db_error(e));
  }
}

std::expected<DispatchHandoffState, HandoffError> try_lock(db::Connection& conn,
                                                           std::string_view id,
                                                           std::string_view holder, int64_t now,
                                                           int64_t duration_ms) {
  try {
    std::optional<db::Transaction> tx;
    if (!conn.in_transaction()) tx.emplace(conn);
    auto state = load(conn, id);
    if (!state) return std::unexpected(HandoffError{Kind::NotFound, fmt::format("handoff not found: {}", id)});
    if (auto refused = refusal(*state, holder, now)) return std::unexpected(std::move(*refused));
    const int64_t until = now + duration_ms;
    conn.execute(
        "UPDATE dispatch_handoff_states SET locked_by = ?1, locked_until_ms = ?2 WHERE id = ?3",
        holder, until, id);
    if (tx) tx->commit();
    state->locked_by = std::string(holder);
    state->locked_until_ms = until;
    return std::move(*state);
  } catch (const std::exception& e) {
    return std::unexpected(db_error(e));
  }
}

std::expected<void, HandoffError> mark_consumed(db::Connection& conn, std::string_view id,
                                                std::string_view consumer, int64_t now) {
  try {
    conn.execute(
        "UPDATE dispatch_handoff_states SET consumed_at_ms = ?1, consumed_by = ?2, handoff_count "
        "= handoff_count + 1, locked_by = NULL, locked_until_ms = NULL WHERE id = ?3",
        now, consumer, id);
  } catch (const std::exception& e) {
    return std::unexpected(db_error(e));
  }
  return {};
}

std::expected<void, HandoffError> release_unfinished(db::Connection& conn, std::string_view id) {
  try {
    conn.execute(
        "UPDATE dispatch_handoff_states SET handoff_count = handoff_count + 1, locked_by = NULL, "
        "locked_until_ms = NULL WHERE id = ?1",
        id);
  } catch (const std::exception& e) {
    return std::unexpected(db_error(e));
  }
  return {};
}

}  // namespace nolva::dispatch::handoff
