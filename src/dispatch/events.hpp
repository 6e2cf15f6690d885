#pragma once

// The dispatch event log: table dispatch_events of the queue database, one row per step
// in the life of a dispatch. Append-only; rows leave only through the clean-up.
// Synchronous functions over the caller's connection (run them on the blocking pool).
// Errors are thrown as db::DbError; a listing never returns a partial list.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::dispatch::events {

struct DispatchEvent {
  int64_t id = 0;
  std::string dispatch_id;
  std::string trace_id;
  std::optional<std::string> causation_id;
  int64_t ts_ms = 0;
  std::string state;
  std::optional<std::string> agent_id;
  std::optional<std::string> domain;
  std::optional<std::string> lane;
  std::optional<std::string> task_kind;
  std::optional<boost::json::value> detail;
};

// Keys in column order; absent optionals left out. `id_null` writes "id": null (the
// live broadcast, which is built before the row exists).
boost::json::object to_json(const DispatchEvent& e, bool id_null = false);

// The new row's id; the event's own id is ignored.
int64_t append(db::Connection& conn, const DispatchEvent& e);
// Ordered by ts_ms, then id.
std::vector<DispatchEvent> list_by_task(db::Connection& conn, std::string_view dispatch_id);
std::vector<DispatchEvent> list_by_trace(db::Connection& conn, std::string_view trace_id);
// Newest first.
std::vector<DispatchEvent> recent(db::Connection& conn, int64_t limit);
// The latest event of each dispatch whose state is still in flight (created, routed,
// queued, running, retrying), newest first.
std::vector<DispatchEvent> list_in_flight(db::Connection& conn, int64_t limit);
// For each dispatch its latest event naming one of `agent_ids`; at most `per_agent` of
// them per agent (newest first), all together newest first. Empty ids: nothing.
std::vector<DispatchEvent> list_latest_per_task_by_agents(db::Connection& conn,
                                                          const std::vector<std::string>& agent_ids,
                                                          int64_t per_agent);
// Deletes events older than `cutoff_ms`; the number deleted.
int64_t delete_older_than(db::Connection& conn, int64_t cutoff_ms);

}  // namespace nolva::dispatch::events
