#include "db/projects.hpp"

#include <fmt/format.h>

#include "db/id.hpp"
#include "db/row_read.hpp"
#include "util/time.hpp"

namespace nolva::db::projects {

const std::string_view kProjectColumns =
    "id, identity_id, name, icon, status, sort_key, root_path, created_at, updated_at";
const std::string_view kNoteColumns =
    "id, project_id, kind, text_md, pinned, source_task_id, created_by, created_at, updated_at";

using rows::integer;
using rows::text;

Project row_to_project(const Statement& st) {
  Project p;
  p.id = text(st, 0);
  p.identity_id = text(st, 1);
  p.name = text(st, 2);
  p.icon = st.column_opt_text(3);
  p.status = text(st, 4);
  p.sort_key = integer(st, 5);
  p.root_path = st.column_opt_text(6);
  p.created_at = integer(st, 7);
  p.updated_at = integer(st, 8);
  return p;
}

ProjectNote row_to_note(const Statement& st) {
  ProjectNote n;
  n.id = text(st, 0);
  n.project_id = text(st, 1);
  n.kind = text(st, 2);
  n.text_md = text(st, 3);
  n.pinned = integer(st, 4) != 0;
  n.source_task_id = st.column_opt_text(5);
  n.created_by = st.column_opt_text(6);
  n.created_at = integer(st, 7);
  n.updated_at = integer(st, 8);
  return n;
}

std::optional<Project> get_project(Connection& conn, std::string_view project_id) {
  return rows::query_one(conn,
                         fmt::format("SELECT {} FROM projects WHERE id = ?1", kProjectColumns),
                         row_to_project, project_id);
}

std::vector<Project> list_projects(Connection& conn, std::string_view identity_id,
                                   bool include_archived) {
  return rows::query_all(
      conn,
      fmt::format("SELECT {} FROM projects WHERE identity_id = ?1 AND (?2 OR status = 'active') "
                  "ORDER BY sort_key ASC, created_at ASC",
                  kProjectColumns),
      row_to_project, identity_id, include_archived);
}

Project create_project_with_root(Connection& conn, std::string_view identity_id,
                                 std::string_view name, const std::optional<std::string>& icon,
                                 const std::optional<std::string>& root_path) {
  const int64_t now = util::now_ms();
  // Two projects created at the same moment may share a sort key; that only
  // affects their order, so no transaction is taken here.
  const int64_t sort_key =
      conn.query_scalar<int64_t>(
              "SELECT COALESCE(MAX(sort_key), 0) + 1 FROM projects WHERE identity_id = ?1",
              identity_id)
          .value_or(1);
  Project p;
  p.id = insert_with_fresh_id([] { return generate_id("prj"); },
                              [&](const std::string& id) {
                                conn.execute(
                                    "INSERT INTO projects (id, identity_id, name, icon, status, "
                                    "sort_key, root_path, created_at, updated_at) "
                                    "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7, ?7)",
                                    id, identity_id, name, icon, sort_key, root_path, now);
                              });
  p.identity_id = identity_id;
  p.name = name;
  p.icon = icon;
  p.status = "active";
  p.sort_key = sort_key;
  p.root_path = root_path;
  p.created_at = now;
  p.updated_at = now;
  return p;
}

void update_project(Connection& conn, std::string_view project_id, const ProjectPatch& patch) {
  conn.execute(
      "UPDATE projects SET name = COALESCE(?2, name), icon = COALESCE(?3, icon), "
      "status = COALESCE(?4, status), sort_key = COALESCE(?5, sort_key), updated_at = ?6 "
      "WHERE id = ?1",
      project_id, patch.name, patch.icon, patch.status, patch.sort_key, util::now_ms());
}

void delete_project(Connection& conn, std::string_view project_id) {
  conn.execute("DELETE FROM projects WHERE id = ?1", project_id);
}

ProjectChildren count_project_children(Connection& conn, std::string_view project_id) {
  ProjectChildren c;
  c.conversations = conn.query_scalar<int64_t>(
                            "SELECT COUNT(*) FROM conversations WHERE project_id = ?1", project_id)
                        .value_or(0);
  c.tasks =
      conn.query_scalar<int64_t>("SELECT COUNT(*) FROM tasks WHERE project_id = ?1", project_id)
          .value_or(0);
  return c;
}

namespace {

std::optional<std::string> conversation_project_id(Connection& conn,
                                                   std::string_view conversation_id) {
  auto st = conn.prepare("SELECT project_id FROM conversations WHERE conversation_id = ?1");
  st.bind_all(conversation_id);
  if (!st.step()) return std::nullopt;
  return st.column_opt_text(0);
}

}  // namespace

std::optional<Project> project_of_conversation(Connection& conn, std::string_view conversation_id) {
  const auto project_id = conversation_project_id(conn, conversation_id);
  if (!project_id) return std::nullopt;
  return get_project(conn, *project_id);
}

void set_conversation_project(Connection& conn, std::string_view conversation_id,
                              const std::optional<std::string>& project_id) {
  const int64_t now = util::now_ms();
  Transaction tx(conn, TxMode::Deferred);
  conn.execute(
      "UPDATE conversations SET project_id = ?2, updated_at = ?3 WHERE conversation_id = ?1",
      conversation_id, project_id, now);
  // Task workspaces follow the conversation they started in; their own times stay.
  conn.execute("UPDATE tasks SET project_id = ?2 WHERE origin_conversation_id = ?1",
               conversation_id, project_id);
  tx.commit();
}

std::vector<ProjectNote> list_project_notes(Connection& conn, std::string_view project_id) {
  return rows::query_all(conn,
                         fmt::format("SELECT {} FROM project_notes WHERE project_id = ?1 "
                                     "ORDER BY pinned DESC, updated_at DESC",
                                     kNoteColumns),
                         row_to_note, project_id);
}

ProjectNote create_project_note(Connection& conn, std::string_view project_id,
                                std::string_view kind, std::string_view text_md,
                                const std::optional<std::string>& source_task_id,
                                const std::optional<std::string>& created_by) {
  const int64_t now = util::now_ms();
  ProjectNote n;
  n.id = insert_with_fresh_id([] { return generate_id("pn"); },
                              [&](const std::string& id) {
                                conn.execute(
                                    "INSERT INTO project_notes (id, project_id, kind, text_md, "
                                    "pinned, source_task_id, created_by, created_at, updated_at) "
                                    "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?7)",
                                    id, project_id, kind, text_md, source_task_id, created_by, now);
                              });
  n.project_id = project_id;
  n.kind = kind;
  n.text_md = text_md;
  n.source_task_id = source_task_id;
  n.created_by = created_by;
  n.created_at = now;
  n.updated_at = now;
  return n;
}

void update_project_note(Connection& conn, std::string_view note_id,
                         const ProjectNotePatch& patch) {
  conn.execute(
      "UPDATE project_notes SET kind = COALESCE(?2, kind), text_md = COALESCE(?3, text_md), "
      "pinned = COALESCE(?4, pinned), updated_at = ?5 WHERE id = ?1",
      note_id, patch.kind, patch.text_md, patch.pinned, util::now_ms());
}

void delete_project_note(Connection& conn, std::string_view note_id) {
  conn.execute("DELETE FROM project_notes WHERE id = ?1", note_id);
}

std::vector<ProjectNote> select_notes_for_injection(Connection& conn, std::string_view project_id,
                                                    std::size_t max_unpinned,
                                                    std::size_t budget_bytes) {
  std::vector<ProjectNote> taken;
  std::vector<ProjectNote> unpinned;
  std::size_t total = 0;
  for (auto& n : list_project_notes(conn, project_id)) {
    if (n.pinned) {
      total += n.text_md.size();
      taken.push_back(std::move(n));
    } else if (unpinned.size() < max_unpinned) {
      unpinned.push_back(std::move(n));
    }
  }
  for (auto& n : unpinned) {
    total += n.text_md.size();
    if (total > budget_bytes) break;
    taken.push_back(std::move(n));
  }
  return taken;
}

std::optional<std::string> resolve_project_memory_prompt(Connection& conn,
                                                         std::string_view conversation_id) {
  const auto project_id = conversation_project_id(conn, conversation_id);
  if (!project_id) return std::nullopt;
  const auto notes =
      select_notes_for_injection(conn, *project_id, kInjectedUnpinnedNotes, kInjectedNotesBudget);
  if (notes.empty()) return std::nullopt;
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += '\n';
    out += fmt::format("- [{}] {}", n.kind, n.text_md);
  }
  return out;
}

}  // namespace nolva::db::projects
