#pragma once

// Versioned artifacts and the event log of a task workspace, and the task
// snapshot the front-end shows. Same conventions as tasks.hpp.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/plans.hpp"
#include "db/tasks.hpp"

namespace nolva::db::tasks {

struct Artifact {
  std::string task_id;
  std::string key;
  int64_t version = 0;            // from 1 per (task, key)
  boost::json::value value_json;  // null when the column is not JSON
  std::string artifact_type;
  std::optional<std::string> produced_by_agent;
  std::optional<std::string> produced_by_step_id;
  int64_t created_at = 0;
};

struct NewArtifact {
  std::string task_id;
  std::string key;
  std::string artifact_type;
  std::optional<std::string> produced_by_agent;
  std::optional<std::string> produced_by_step_id;
  boost::json::value value_json;
};

struct TaskEvent {
  int64_t id = 0;
  std::string task_id;
  int64_t ts = 0;
  std::string event_type;
  std::optional<std::string> agent_id;
  boost::json::value payload_json;  // null when the column is not JSON
};

struct NewTaskEvent {
  std::string task_id;
  std::string event_type;
  std::optional<std::string> agent_id;
  boost::json::value payload_json;
};

struct PlanWithSteps {
  Plan plan;
  std::vector<PlanStep> steps;
};

struct TaskSnapshot {
  Task workspace;
  std::vector<PlanWithSteps> plans;
  std::vector<Artifact> artifacts;
  std::vector<TaskEvent> recent_events;
};

inline constexpr int64_t kSnapshotPlans = 50;
inline constexpr int64_t kSnapshotEvents = 200;

boost::json::object to_json(const Artifact& a);
boost::json::object to_json(const TaskEvent& e);
boost::json::object to_json(const PlanWithSteps& p);
// {"workspace","plans","artifacts","recent_events"}.
boost::json::object to_json(const TaskSnapshot& s);

extern const std::string_view kArtifactColumns;  // 8, in field order
Artifact row_to_artifact(const Statement& st);

// Stores the next version of (task, key). Reads then inserts: writers that may
// race on one key run it inside one BEGIN IMMEDIATE transaction.
Artifact put_artifact(Connection& conn, const NewArtifact& artifact);
std::optional<Artifact> get_artifact(Connection& conn, std::string_view task_id,
                                     std::string_view key, int64_t version);
std::optional<Artifact> get_artifact_latest(Connection& conn, std::string_view task_id,
                                            std::string_view key);
// The highest version of every key, newest created_at first.
std::vector<Artifact> list_artifacts_latest(Connection& conn, std::string_view task_id);
// Replaces one version's value only; false when there is no such version.
bool update_artifact_value_json(Connection& conn, std::string_view task_id, std::string_view key,
                                int64_t version, const boost::json::value& value);

// A JSON null payload is stored as {}. Returns the new row id.
int64_t append_event(Connection& conn, const NewTaskEvent& event);
// The oldest `limit` events, (ts, id) ascending.
std::vector<TaskEvent> list_events(Connection& conn, std::string_view task_id, int64_t limit);
// The newest `limit` events, shown oldest first.
std::vector<TaskEvent> list_recent_events(Connection& conn, std::string_view task_id,
                                          int64_t limit);

// The task, its 50 newest plans (newest first) with their steps, the latest
// version of every artifact and its 200 newest events, oldest first. Nothing
// for an unknown task.
std::optional<TaskSnapshot> get_task_snapshot(Connection& conn, std::string_view task_id);

}  // namespace nolva::db::tasks
