#pragma once

// The project store: `projects` and `project_notes` of the business database,
// and the one place that moves a conversation, with the tasks that started in
// it, into or out of a project.
//
// Every function runs on a connection the caller took from the business pool
// (blocking; run on the blocking pool) and opens none of its own. SQLite
// failures are thrown unchanged as DbError. Stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::db::projects {

struct Project {
  std::string id;
  std::string identity_id;
  std::string name;
  std::optional<std::string> icon;
  std::string status;  // "active" or "archived"
  int64_t sort_key = 0;
  std::optional<std::string> root_path;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct ProjectNote {
  std::string id;
  std::string project_id;
  std::string kind;  // "knowledge", "decision" or "preference"
  std::string text_md;
  bool pinned = false;
  std::optional<std::string> source_task_id;
  std::optional<std::string> created_by;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// Absent fields keep the stored value (so a patch cannot clear `icon`).
struct ProjectPatch {
  std::optional<std::string> name;
  std::optional<std::string> icon;
  std::optional<std::string> status;
  std::optional<int64_t> sort_key;
};

struct ProjectNotePatch {
  std::optional<std::string> kind;
  std::optional<std::string> text_md;
  std::optional<bool> pinned;
};

struct ProjectChildren {
  int64_t conversations = 0;
  int64_t tasks = 0;
};

// Notes cap and byte budget of the chat path and the plan runner.
inline constexpr std::size_t kInjectedUnpinnedNotes = 10;
inline constexpr std::size_t kInjectedNotesBudget = 4096;

extern const std::string_view kProjectColumns;
extern const std::string_view kNoteColumns;
// Read a row selected with the column lists above; a column that does not
// convert throws DbError.
Project row_to_project(const Statement& st);
ProjectNote row_to_note(const Statement& st);

std::optional<Project> get_project(Connection& conn, std::string_view project_id);
// By sort_key, then created_at; only "active" ones unless `include_archived`.
std::vector<Project> list_projects(Connection& conn, std::string_view identity_id,
                                   bool include_archived);
// Takes the identity's highest sort_key + 1. The "prj" id is drawn again when
// it collides with an existing one.
Project create_project_with_root(Connection& conn, std::string_view identity_id,
                                 std::string_view name, const std::optional<std::string>& icon,
                                 const std::optional<std::string>& root_path);
// Sets updated_at even for an empty patch; an unknown id is no error.
void update_project(Connection& conn, std::string_view project_id, const ProjectPatch& patch);
// Notes go with it; its conversations and tasks stay, ungrouped.
void delete_project(Connection& conn, std::string_view project_id);
ProjectChildren count_project_children(Connection& conn, std::string_view project_id);
std::optional<Project> project_of_conversation(Connection& conn, std::string_view conversation_id);
// In one transaction: the conversation and every task whose origin it is move
// to `project_id` (nothing: out of any project). All or nothing.
void set_conversation_project(Connection& conn, std::string_view conversation_id,
                              const std::optional<std::string>& project_id);

// Pinned first, then newest updated_at first.
std::vector<ProjectNote> list_project_notes(Connection& conn, std::string_view project_id);
ProjectNote create_project_note(Connection& conn, std::string_view project_id,
                                std::string_view kind, std::string_view text_md,
                                const std::optional<std::string>& source_task_id,
                                const std::optional<std::string>& created_by);
void update_project_note(Connection& conn, std::string_view note_id, const ProjectNotePatch& patch);
void delete_project_note(Connection& conn, std::string_view note_id);

// Every pinned note whatever its size, then unpinned notes (at most
// `max_unpinned`, newest first) while the UTF-8 bytes of all taken texts stay
// within `budget_bytes`; the first unpinned note that overflows ends the walk.
std::vector<ProjectNote> select_notes_for_injection(Connection& conn, std::string_view project_id,
                                                    std::size_t max_unpinned,
                                                    std::size_t budget_bytes);
// "- [kind] text" lines of the conversation's project notes, or nothing when
// the conversation has no project or the project no notes.
std::optional<std::string> resolve_project_memory_prompt(Connection& conn,
                                                         std::string_view conversation_id);

}  // namespace nolva::db::projects
