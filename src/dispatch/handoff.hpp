#pragma once

// Hand-off states of unfinished dispatched runs: table dispatch_handoff_states of the
// business database. A run that ends without finishing its work leaves where it stands;
// a later run of the same kind locks the hand-off (one holder at a time, with an end
// time), carries on, and finally marks it consumed. A hand-off is given up after three
// unfinished continuations and is dead after its expiry or once consumed. Rows are never
// deleted.
//
// Synchronous functions over the caller's connection (run them on the blocking pool).

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::dispatch::handoff {

// Continuations that may take a hand-off up without finishing it.
inline constexpr uint32_t kMaxHandoffCount = 3;
// What the writers use: new hand-offs live 30 minutes, a continuation locks for a minute.
inline constexpr int64_t kHandoffTtlMs = 1'800'000;
inline constexpr int64_t kHandoffLockMs = 60'000;

struct DispatchHandoffState {
  std::string id;
  std::string origin_dispatch_id;
  std::string origin_agent_id;
  std::string origin_agent_def_id;
  std::string origin_instruction;
  std::string identity_id;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::string completion_status;
  std::string goal_summary;
  std::string progress_summary;
  std::string last_step_description;
  std::string next_step_hint;
  std::vector<std::string> blockers;
  boost::json::value partial_artifacts = boost::json::object();
  boost::json::value environment_snapshot = boost::json::object();
  uint32_t handoff_count = 0;
  std::optional<std::string> locked_by;
  std::optional<int64_t> locked_until_ms;
  std::optional<int64_t> consumed_at_ms;
  std::optional<std::string> consumed_by;
};

struct HandoffError {
  enum class Kind { NotFound, AlreadyConsumed, MaxCountExceeded, Expired, Locked, Db, Json };
  Kind kind = Kind::Db;
  std::string message;
};

// Fails (Db) when the id exists; the existing row is left alone. The instruction is cut
// to 8000 characters.
std::expected<void, HandoffError> insert(db::Connection& conn, const DispatchHandoffState& s);
// Absent when no row has the id. Damaged JSON columns read as [] / null.
std::expected<std::optional<DispatchHandoffState>, HandoffError> get(db::Connection& conn,
                                                                      std::string_view id);
// Checks, in order: exists, not consumed, under the count, not expired (valid at the very
// millisecond of expiry), not locked by someone else until after now. Then the lock is
// taken (or renewed by its holder) until now + duration. Read and update are one
// immediate transaction, so two claimants never both get it.
std::expected<DispatchHandoffState, HandoffError> try_lock(db::Connection& conn,
                                                           std::string_view id,
                                                           std::string_view holder, int64_t now,
                                                           int64_t duration_ms);
// Consumed now by `consumer`: count + 1, lock cleared. An unknown id changes nothing.
std::expected<void, HandoffError> mark_consumed(db::Connection& conn, std::string_view id,
                                                std::string_view consumer, int64_t now);
// A continuation ended unfinished: count + 1, lock cleared.
std::expected<void, HandoffError> release_unfinished(db::Connection& conn, std::string_view id);

}  // namespace nolva::dispatch::handoff
