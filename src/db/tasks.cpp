#include "db/tasks.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "db/like.hpp"
#include "db/row_read.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::db::tasks {

namespace json = boost::json;

namespace {

std::string uuid_tail_id(std::string_view prefix) {
  // Canonical form 8-4-4-4-12: bytes 8..15 are the fourth group and the last.
  const std::string u = util::uuid_v4();
  std::string id(prefix);
  id += u.substr(19, 4);
  id += u.substr(24, 12);
  return id;
}

bool holds_watcher(const json::array& list, std::string_view watcher_id) {
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    const auto* w = e.get_object().if_contains("watcher_id");
    if (w && w->is_string() && w->get_string() == watcher_id) return true;
  }
  return false;
}

// The JSON string literal of `text`, as the watch list stores it.
std::string quoted(std::string_view text) {
  std::string out;
  util::json::append_quoted(out, text);
  return out;
}

}  // namespace

std::string gen_task_id() { return uuid_tail_id("task_"); }
std::string gen_plan_id() { return uuid_tail_id("pl_"); }
std::string gen_step_id() { return uuid_tail_id("st_"); }

std::string_view task_status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Active:
      return "active";
    case TaskStatus::Archived:
      return "archived";
    case TaskStatus::Abandoned:
      return "abandoned";
  }
  return "active";
}

TaskStatus parse_task_status(std::string_view text) {
  if (text == "archived") return TaskStatus::Archived;
  if (text == "abandoned") return TaskStatus::Abandoned;
  return TaskStatus::Active;
}

std::optional<json::value> parse_json_column(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(st.column_text(col), ec);
  if (ec) return std::nullopt;
  return v;
}

json::value json_or_null(const Statement& st, int col) {
  auto v = parse_json_column(st, col);
  return v ? std::move(*v) : json::value(nullptr);
}

std::string json_text(const json::value& v) { return util::json::dump(v); }

json::object to_json(const Task& t) {
  json::object o;
  o["id"] = t.id;
  o["goal_md"] = t.goal_md;
  o["status"] = task_status_text(t.status);
  o["owner_agent_id"] = t.owner_agent_id;
  o["origin_conversation_id"] = t.origin_conversation_id;
  o["created_at"] = t.created_at;
  if (t.archived_at) o["archived_at"] = *t.archived_at;
  if (t.archive_summary_md) o["archive_summary_md"] = *t.archive_summary_md;
  if (t.metadata_json) o["metadata_json"] = *t.metadata_json;
  if (t.watchers_json) o["watchers_json"] = *t.watchers_json;
  o["project_id"] = t.project_id ? json::value(*t.project_id) : json::value(nullptr);
  return o;
}

const std::string_view kTaskColumns =
    "id, goal_md, status, owner_agent_id, origin_conversation_id, created_at, archived_at, "
    "archive_summary_md, metadata_json, watchers_json, project_id";

Task row_to_workspace(const Statement& st) {
  Task t;
  t.id = rows::text(st, 0);
  t.goal_md = rows::text(st, 1);
  t.status = parse_task_status(rows::text(st, 2));
  t.owner_agent_id = rows::text(st, 3);
  t.origin_conversation_id = rows::text(st, 4);
  t.created_at = rows::integer(st, 5);
  t.archived_at = st.column_opt_int64(6);
  t.archive_summary_md = st.column_opt_text(7);
  t.metadata_json = parse_json_column(st, 8);
  t.watchers_json = parse_json_column(st, 9);
  t.project_id = st.column_opt_text(10);
  return t;
}

Task create_task(Connection& conn, const NewTask& nt) {
  const int64_t now = util::now_ms();
  Task t;
  t.id = insert_with_fresh_id(gen_task_id, [&](const std::string& id) {
    conn.execute(
        "INSERT INTO tasks (id, goal_md, status, owner_agent_id, origin_conversation_id, "
        "created_at, project_id) VALUES (?1, ?2, 'active', ?3, ?4, ?5, "
        "(SELECT project_id FROM conversations WHERE conversation_id = ?4))",
        id, nt.goal_md, nt.owner_agent_id, nt.origin_conversation_id, now);
  });
  t.goal_md = nt.goal_md;
  t.owner_agent_id = nt.owner_agent_id;
  t.origin_conversation_id = nt.origin_conversation_id;
  t.created_at = now;
  return t;
}

std::optional<Task> get_task(Connection& conn, std::string_view task_id) {
  return rows::query_one(conn, fmt::format("SELECT {} FROM tasks WHERE id = ?1", kTaskColumns),
                         row_to_workspace, task_id);
}

std::vector<Task> list_tasks(Connection& conn, const std::optional<std::string>& owner_agent_id,
                             std::optional<TaskStatus> status, int64_t limit) {
  std::optional<std::string> status_text;
  if (status) status_text = std::string(task_status_text(*status));
  return rows::query_all(
      conn,
      fmt::format("SELECT {} FROM tasks WHERE (?1 IS NULL OR owner_agent_id = ?1) "
                  "AND (?2 IS NULL OR status = ?2) ORDER BY created_at DESC LIMIT ?3",
                  kTaskColumns),
      row_to_workspace, owner_agent_id, status_text, limit);
}

void update_task_status(Connection& conn, std::string_view task_id, TaskStatus status,
                        const std::optional<std::string>& archive_summary_md) {
  std::optional<int64_t> archived_at;
  if (status != TaskStatus::Active) archived_at = util::now_ms();
  const int64_t changed = conn.execute(
      "UPDATE tasks SET status = ?2, archived_at = COALESCE(?3, archived_at), "
      "archive_summary_md = COALESCE(?4, archive_summary_md) WHERE id = ?1",
      task_id, task_status_text(status), archived_at, archive_summary_md);
  if (changed == 0)
    throw StoreError(ErrorKind::NotFound, fmt::format("workspace not found: {}", task_id));
}

bool upsert_task_watcher(Connection& conn, std::string_view task_id, std::string_view watcher_id,
                         std::string_view kind) {
  json::array list;
  {
    auto st = conn.prepare("SELECT watchers_json FROM tasks WHERE id = ?1");
    st.bind_all(task_id);
    if (st.step()) {
      if (auto v = parse_json_column(st, 0); v && v->is_array()) list = std::move(v->get_array());
    }
  }
  if (holds_watcher(list, watcher_id)) return false;
  json::object entry;
  entry["watcher_id"] = watcher_id;
  entry["kind"] = kind;
  entry["added_at"] = util::now_ms();
  list.emplace_back(std::move(entry));
  conn.execute("UPDATE tasks SET watchers_json = ?2 WHERE id = ?1", task_id,
               util::json::dump(list));
  return true;
}

std::vector<Task> list_tasks_watched_by(Connection& conn, std::string_view watcher_id,
                                        int64_t limit) {
  // The pre-filter looks for the id as the JSON string the watch list holds
  // (quotes and escapes included), matched literally; the exact test decides.
  const std::string pattern = "%" + like_escape(quoted(watcher_id)) + "%";
  auto candidates =
      rows::query_all(conn,
                      fmt::format("SELECT {} FROM tasks WHERE watchers_json LIKE ?1 ESCAPE '\\' "
                                  "ORDER BY created_at DESC LIMIT ?2",
                                  kTaskColumns),
                      row_to_workspace, pattern, limit);
  std::vector<Task> out;
  for (auto& t : candidates) {
    if (t.watchers_json && t.watchers_json->is_array() &&
        holds_watcher(t.watchers_json->get_array(), watcher_id)) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::map<std::string, GcEntry> list_task_gc_view(Connection& conn) {
  std::map<std::string, GcEntry> out;
  auto st = conn.prepare("SELECT id, status, archived_at FROM tasks");
  while (st.step()) {
    out[rows::text(st, 0)] = GcEntry{parse_task_status(rows::text(st, 1)), st.column_opt_int64(2)};
  }
  return out;
}

}  // namespace nolva::db::tasks
