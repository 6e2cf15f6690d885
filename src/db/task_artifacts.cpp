#include "db/task_artifacts.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "db/row_read.hpp"
#include "util/time.hpp"

namespace nolva::db::tasks {

namespace json = boost::json;

namespace {

TaskEvent row_to_event(const Statement& st) {
  TaskEvent e;
  e.id = rows::integer(st, 0);
  e.task_id = rows::text(st, 1);
  e.ts = rows::integer(st, 2);
  e.event_type = rows::text(st, 3);
  e.agent_id = st.column_opt_text(4);
  e.payload_json = json_or_null(st, 5);
  return e;
}

constexpr std::string_view kEventColumns = "id, task_id, ts, event_type, agent_id, payload_json";

}  // namespace

json::object to_json(const Artifact& a) {
  json::object o;
  o["task_id"] = a.task_id;
  o["key"] = a.key;
  o["version"] = a.version;
  o["value_json"] = a.value_json;
  o["artifact_type"] = a.artifact_type;
  if (a.produced_by_agent) o["produced_by_agent"] = *a.produced_by_agent;
  if (a.produced_by_step_id) o["produced_by_step_id"] = *a.produced_by_step_id;
  o["created_at"] = a.created_at;
  return o;
}

json::object to_json(const TaskEvent& e) {
  json::object o;
  o["id"] = e.id;
  o["task_id"] = e.task_id;
  o["ts"] = e.ts;
  o["event_type"] = e.event_type;
  if (e.agent_id) o["agent_id"] = *e.agent_id;
  o["payload_json"] = e.payload_json;
  return o;
}

json::object to_json(const PlanWithSteps& p) {
  json::object o;
  o["plan"] = to_json(p.plan);
  json::array steps;
  for (const auto& s : p.steps) steps.emplace_back(to_json(s));
  o["steps"] = std::move(steps);
  return o;
}

json::object to_json(const TaskSnapshot& s) {
  auto array_of = [](const auto& items) {
    json::array a;
    for (const auto& i : items) a.emplace_back(to_json(i));
    return a;
  };
  json::object o;
  o["workspace"] = to_json(s.workspace);
  o["plans"] = array_of(s.plans);
  o["artifacts"] = array_of(s.artifacts);
  o["recent_events"] = array_of(s.recent_events);
  return o;
}

const std::string_view kArtifactColumns =
    "task_id, key, version, value_json, type, produced_by_agent, produced_by_step_id, created_at";

Artifact row_to_artifact(const Statement& st) {
  Artifact a;
  a.task_id = rows::text(st, 0);
  a.key = rows::text(st, 1);
  a.version = rows::integer(st, 2);
  a.value_json = json_or_null(st, 3);
  a.artifact_type = rows::text(st, 4);
  a.produced_by_agent = st.column_opt_text(5);
  a.produced_by_step_id = st.column_opt_text(6);
  a.created_at = rows::integer(st, 7);
  return a;
}

Artifact put_artifact(Connection& conn, const NewArtifact& na) {
  int64_t version = 1;
  try {
    version = conn.query_scalar<int64_t>(
                      "SELECT COALESCE(MAX(version), 0) + 1 FROM task_artifacts "
                      "WHERE task_id = ?1 AND key = ?2",
                      na.task_id, na.key)
                  .value_or(1);
  } catch (const DbError&) {
    // An unreadable maximum starts at 1; a clash then fails the insert below.
  }
  const int64_t now = util::now_ms();
  conn.execute(
      "INSERT INTO task_artifacts (task_id, key, version, value_json, type, produced_by_agent, "
      "produced_by_step_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      na.task_id, na.key, version, json_text(na.value_json), na.artifact_type, na.produced_by_agent,
      na.produced_by_step_id, now);
  return Artifact{na.task_id,
                  na.key,
                  version,
                  na.value_json,
                  na.artifact_type,
                  na.produced_by_agent,
                  na.produced_by_step_id,
                  now};
}

std::optional<Artifact> get_artifact(Connection& conn, std::string_view task_id,
                                     std::string_view key, int64_t version) {
  return rows::query_one(
      conn,
      fmt::format("SELECT {} FROM task_artifacts WHERE task_id = ?1 AND key = ?2 AND version = ?3",
                  kArtifactColumns),
      row_to_artifact, task_id, key, version);
}

std::optional<Artifact> get_artifact_latest(Connection& conn, std::string_view task_id,
                                            std::string_view key) {
  return rows::query_one(conn,
                         fmt::format("SELECT {} FROM task_artifacts WHERE task_id = ?1 AND "
                                     "key = ?2 ORDER BY version DESC LIMIT 1",
                                     kArtifactColumns),
                         row_to_artifact, task_id, key);
}

std::vector<Artifact> list_artifacts_latest(Connection& conn, std::string_view task_id) {
  return rows::query_all(
      conn,
      "SELECT a.task_id, a.key, a.version, a.value_json, a.type, a.produced_by_agent, "
      "a.produced_by_step_id, a.created_at FROM task_artifacts a "
      "JOIN (SELECT key, MAX(version) AS v FROM task_artifacts WHERE task_id = ?1 GROUP BY key) m "
      "ON a.key = m.key AND a.version = m.v WHERE a.task_id = ?1 ORDER BY a.created_at DESC",
      row_to_artifact, task_id);
}

bool update_artifact_value_json(Connection& conn, std::string_view task_id, std::string_view key,
                                int64_t version, const json::value& value) {
  return conn.execute(
             "UPDATE task_artifacts SET value_json = ?4 WHERE task_id = ?1 AND key = ?2 AND "
             "version = ?3",
             task_id, key, version, json_text(value)) > 0;
}

int64_t append_event(Connection& conn, const NewTaskEvent& ev) {
  const std::string payload = ev.payload_json.is_null() ? "{}" : json_text(ev.payload_json);
  conn.execute(
      "INSERT INTO task_events (task_id, ts, event_type, agent_id, payload_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      ev.task_id, util::now_ms(), ev.event_type, ev.agent_id, payload);
  return conn.last_insert_rowid();
}

std::vector<TaskEvent> list_events(Connection& conn, std::string_view task_id, int64_t limit) {
  return rows::query_all(conn,
                         fmt::format("SELECT {} FROM task_events WHERE task_id = ?1 "
                                     "ORDER BY ts ASC, id ASC LIMIT ?2",
                                     kEventColumns),
                         row_to_event, task_id, limit);
}

std::vector<TaskEvent> list_recent_events(Connection& conn, std::string_view task_id,
                                          int64_t limit) {
  return rows::query_all(
      conn,
      fmt::format("SELECT {0} FROM (SELECT {0} FROM task_events WHERE task_id = ?1 "
                  "ORDER BY ts DESC, id DESC LIMIT ?2) ORDER BY ts ASC, id ASC",
                  kEventColumns),
      row_to_event, task_id, limit);
}

std::optional<TaskSnapshot> get_task_snapshot(Connection& conn, std::string_view task_id) {
  auto task = get_task(conn, task_id);
  if (!task) return std::nullopt;
  TaskSnapshot snap;
  snap.workspace = std::move(*task);
  for (auto& plan : list_plans_by_task(conn, task_id, kSnapshotPlans)) {
    auto steps = list_steps(conn, plan.id);
    snap.plans.push_back(PlanWithSteps{std::move(plan), std::move(steps)});
  }
  snap.artifacts = list_artifacts_latest(conn, task_id);
  // The timeline shows what happened last: the newest events, read in order.
  snap.recent_events = list_recent_events(conn, task_id, kSnapshotEvents);
  return snap;
}

}  // namespace nolva::db::tasks
