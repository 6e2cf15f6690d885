#pragma once

// Task workspaces: the `tasks` rows, their identifiers, status changes and the
// watch list of sessions that follow a task. Plans, steps, artifacts, events
// and project summaries live in plans.hpp, task_artifacts.hpp and
// task_summaries.hpp (same namespace).
//
// Plain functions over a connection of the business database that the caller
// holds (pooled, or with a transaction open): they block, keep no state and
// leave transactions to the caller. SQLite failures are thrown as DbError;
// the module's own refusals as StoreError.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/store_error.hpp"

namespace nolva::db::tasks {

// Prefix + 16 lowercase hex digits: bytes 8..15 of a fresh version-4 UUID
// (the first digit is therefore 8, 9, a or b).
std::string gen_task_id();  // "task_"
std::string gen_plan_id();  // "pl_"
std::string gen_step_id();  // "st_"

enum class TaskStatus : uint8_t { Active, Archived, Abandoned };
std::string_view task_status_text(TaskStatus s);
// "archived" and "abandoned" read as such; any other text as Active.
TaskStatus parse_task_status(std::string_view text);

struct Task {
  std::string id;
  std::string goal_md;
  TaskStatus status = TaskStatus::Active;
  std::string owner_agent_id;
  std::string origin_conversation_id;
  int64_t created_at = 0;
  std::optional<int64_t> archived_at;
  std::optional<std::string> archive_summary_md;
  std::optional<boost::json::value> metadata_json;  // absent when NULL or not JSON
  std::optional<boost::json::value> watchers_json;  // absent when NULL or not JSON
  std::optional<std::string> project_id;
};

struct NewTask {
  std::string goal_md;
  std::string owner_agent_id;
  std::string origin_conversation_id;
};

struct GcEntry {
  TaskStatus status = TaskStatus::Active;
  std::optional<int64_t> archived_at;
};

// Keys in field order; the optional ones only when present, "project_id"
// always (null when absent).
boost::json::object to_json(const Task& t);

extern const std::string_view kTaskColumns;  // 11, in field order
Task row_to_workspace(const Statement& st);

// The project is taken from the origin conversation in the same statement;
// the returned record does not carry it (read the task again for that).
Task create_task(Connection& conn, const NewTask& task);
std::optional<Task> get_task(Connection& conn, std::string_view task_id);
// Newest first; filters apply only when given.
std::vector<Task> list_tasks(Connection& conn, const std::optional<std::string>& owner_agent_id,
                             std::optional<TaskStatus> status, int64_t limit);
// Archived/abandoned stamp archived_at with now; an absent summary keeps the
// stored one. Throws StoreError "workspace not found: <id>".
void update_task_status(Connection& conn, std::string_view task_id, TaskStatus status,
                        const std::optional<std::string>& archive_summary_md);
// Appends {"watcher_id","kind","added_at"} unless the watcher is already in
// the list; true when added. A read-modify-write: callers that may race run
// it inside one BEGIN IMMEDIATE transaction.
bool upsert_task_watcher(Connection& conn, std::string_view task_id, std::string_view watcher_id,
                         std::string_view kind);
// Tasks whose watch list holds `watcher_id`, newest first. The limit applies
// to the SQL pre-filter, so fewer tasks may come back than are watched.
std::vector<Task> list_tasks_watched_by(Connection& conn, std::string_view watcher_id,
                                        int64_t limit);
std::map<std::string, GcEntry> list_task_gc_view(Connection& conn);

// JSON held in a TEXT column: absent when NULL or not valid JSON.
std::optional<boost::json::value> parse_json_column(const Statement& st, int col);
// The same, with JSON null for absent.
boost::json::value json_or_null(const Statement& st, int col);
// Compact JSON text of `v`.
std::string json_text(const boost::json::value& v);

}  // namespace nolva::db::tasks
