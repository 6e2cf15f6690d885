#pragma once

// The timed agent schedules of an account: rows of `agent_schedules` in the queue
// database, their timing spec and target, the Chinese labels, and the row operations.
//
// Every function takes the caller's open connection and runs one statement (no
// transaction); failures throw db::DbError, except the readers' conversion problems,
// which are values. Blocking: call on the blocking pool.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.hpp"
#include "dispatch/types.hpp"

namespace nolva::schedule {

struct SpecOnce {
  int64_t at = 0;
  bool operator==(const SpecOnce&) const = default;
};
struct SpecDelay {
  int64_t after_ms = 0;
  bool operator==(const SpecDelay&) const = default;
};
struct SpecInterval {
  int64_t every_ms = 0;
  std::optional<int64_t> start_at;
  bool operator==(const SpecInterval&) const = default;
};
struct SpecCron {
  std::string expr;  // as given; normalised only when evaluated
  bool operator==(const SpecCron&) const = default;
};
using ScheduleSpec = std::variant<SpecOnce, SpecDelay, SpecInterval, SpecCron>;

struct TargetSelf {
  bool operator==(const TargetSelf&) const = default;
};
struct TargetAgent {
  std::string agent_id;
  bool operator==(const TargetAgent&) const = default;
};
struct TargetConversation {
  std::string conversation_id;
  bool operator==(const TargetConversation&) const = default;
};
using ScheduleTarget = std::variant<TargetSelf, TargetAgent, TargetConversation>;

struct AgentSchedule {
  std::string id;
  std::string owner_agent_id;
  ScheduleTarget target;
  std::string task_kind;
  boost::json::value payload;
  ScheduleSpec spec;
  std::optional<std::string> dedup_key;
  int64_t next_fire_at = 0;
  int64_t created_at = 0;
  dispatch::DispatchPriority priority = dispatch::DispatchPriority::Now;
  bool enabled = true;
  std::optional<int64_t> max_runs;
  int64_t run_count = 0;
  bool operator==(const AgentSchedule&) const = default;
};

// {"type":"once","at":…} and the other three forms; "start_at" only when set.
boost::json::object spec_to_json(const ScheduleSpec& spec);
// The compact text stored in the `spec` column.
std::string spec_to_text(const ScheduleSpec& spec);
// Strict reader: "missing field `at`", "duplicate field `type`", "unknown variant `x`,
// expected one of `once`, `delay`, `interval`, `cron`", "invalid type: …".
std::expected<ScheduleSpec, std::string> spec_from_text(std::string_view text);

// {"kind":"self_agent"}, {"kind":"agent","agent_id":…}, {"kind":"conversation",…}.
boost::json::object target_to_json(const ScheduleTarget& target);
// The stored pair; the value is absent for the owner itself.
std::pair<std::string, std::optional<std::string>> target_to_row(const ScheduleTarget& target);
// "agent" and "conversation" (exact) keep their value (empty when NULL); anything else
// is the owner itself.
ScheduleTarget target_from_row(std::string_view kind, const std::optional<std::string>& value);

// "定时一次", "5 秒后一次", "每 30 分钟", "cron 0 9 * * *".
std::string spec_label(const ScheduleSpec& spec);
// "59 秒", "1 分钟", "23 小时", "1 天"; negative values read as 0.
std::string fmt_duration_zh(int64_t ms);
// NULL and "" are now; "now", "next", "later" exactly; else "unknown priority: {}".
std::expected<dispatch::DispatchPriority, std::string> decode_priority(
    const std::optional<std::string>& text);

// The first fire time of `spec` at `now` (epoch ms): once at its time, delay and
// interval from now (saturating), an interval's later start, a cron's next point (now
// when it has none).
int64_t next_fire_of(const ScheduleSpec& spec, int64_t now);
// a + b, held at the limits of int64.
int64_t saturating_add(int64_t a, int64_t b);

// Inserts, or replaces the row of the same owner and (non-null) dedup key.
void upsert(db::Connection& conn, const AgentSchedule& s);
// Rewrites spec and next_fire_at; the rows changed (0: no such id).
int64_t update_spec(db::Connection& conn, std::string_view id, const ScheduleSpec& spec,
                    int64_t next_fire_at);

// A row that could not be read: its id and the reason.
struct BadRow {
  std::string id;
  std::string error;
};
struct RowsRead {
  std::vector<AgentSchedule> rows;
  std::vector<BadRow> skipped;
};
// Every row, next_fire_at ascending. An unreadable row is skipped (logged as a warning
// and reported in `skipped`) so that one damaged row does not hide the others.
RowsRead load_pending(db::Connection& conn);
RowsRead list_by_owner(db::Connection& conn, std::string_view owner);
// The enabled rows due at `now` (next_fire_at <= now), next_fire_at ascending: what one
// firing pass fires. Read through the due index, so its cost follows the due rows.
RowsRead load_due(db::Connection& conn, int64_t now);
// The row, none when there is no such id; a row that cannot be read is an error value.
std::expected<std::optional<AgentSchedule>, std::string> get_by_id(db::Connection& conn,
                                                                  std::string_view id);

// The scheduler's own statements; each returns the rows changed.
int64_t delete_by_id(db::Connection& conn, std::string_view id);
int64_t delete_by_dedup(db::Connection& conn, std::string_view owner, std::string_view dedup_key);
int64_t set_enabled(db::Connection& conn, std::string_view id, bool enabled);
int64_t set_next_fire(db::Connection& conn, std::string_view id, int64_t next_fire_at);
int64_t add_run(db::Connection& conn, std::string_view id);
// Advances a recurring row after a fire in one statement: run_count + 1 and the new time.
int64_t record_fire(db::Connection& conn, std::string_view id, int64_t next_fire_at);

}  // namespace nolva::schedule
