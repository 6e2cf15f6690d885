#include "api/projects/project_routes.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "api/body.hpp"
#include "api/projects/deliverables.hpp"
#include "api/projects/entities.hpp"
#include "api/projects/project_fs.hpp"
#include "db/projects.hpp"
#include "db/task_summaries.hpp"
#include "rag/vault/unicode_space.hpp"
#include "runtime/blocking.hpp"

namespace nolva::api::projects {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct CreateBody {
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> root_path;
  static constexpr std::string_view kRecordName = "CreateBody";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&CreateBody::name>("name").required(), field<&CreateBody::icon>("icon"),
                      field<&CreateBody::root_path>("rootPath")};
  }
};

struct UpdateBody {
  std::optional<std::string> name, icon, status;
  std::optional<std::int64_t> sort_key;
  static constexpr std::string_view kRecordName = "UpdateBody";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&UpdateBody::name>("name"), field<&UpdateBody::icon>("icon"),
                      field<&UpdateBody::status>("status"),
                      field<&UpdateBody::sort_key>("sortKey")};
  }
};

struct CreateNoteBody {
  std::optional<std::string> kind;
  std::string text_md;
  static constexpr std::string_view kRecordName = "CreateNoteBody";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&CreateNoteBody::kind>("kind"),
                      field<&CreateNoteBody::text_md>("textMd").required()};
  }
};

struct UpdateNoteBody {
  std::optional<std::string> kind, text_md;
  std::optional<bool> pinned;
  static constexpr std::string_view kRecordName = "UpdateNoteBody";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&UpdateNoteBody::kind>("kind"),
                      field<&UpdateNoteBody::text_md>("textMd"),
                      field<&UpdateNoteBody::pinned>("pinned")};
  }
};

template <class T>
bj::value opt(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::object project_dto(const db::projects::Project& p) {
  return {{"id", p.id},
          {"identityId", p.identity_id},
          {"name", p.name},
          {"icon", opt(p.icon)},
          {"status", p.status},
          {"sortKey", p.sort_key},
          {"rootPath", opt(p.root_path)},
          {"createdAt", p.created_at},
          {"updatedAt", p.updated_at}};
}

bj::object note_dto(const db::projects::ProjectNote& n) {
  return {{"id", n.id},
          {"projectId", n.project_id},
          {"kind", n.kind},
          {"textMd", n.text_md},
          {"pinned", n.pinned},
          {"sourceTaskId", opt(n.source_task_id)},
          {"createdBy", opt(n.created_by)},
          {"createdAt", n.created_at},
          {"updatedAt", n.updated_at}};
}

bj::object task_dto(const db::tasks::TaskSummary& t) {
  return {{"id", t.id},
          {"goalMd", t.goal_md},
          {"status", t.status},
          {"ownerAgentId", t.owner_agent_id},
          {"originConversationId", t.origin_conversation_id},
          {"createdAt", t.created_at},
          {"archivedAt", opt(t.archived_at)},
          {"stepsDone", t.steps_done},
          {"stepsTotal", t.steps_total},
          {"stepsFailed", t.steps_failed},
          {"stepsSkipped", t.steps_skipped},
          {"runtimeStatus", t.runtime_status}};
}

// Runs `work` with a connection of the account's business pool on the blocking pool.
template <class F>
boost::asio::awaitable<bj::value> with_business(const ApiState& state, F work) {
  auto op = runtime::blocking([&state, &work]() -> bj::value {
    auto account = state.require_account();
    auto conn = account.dbs.business.get();
    return work(*conn);
  });
  co_return co_await std::move(op);
}

std::string param(const Call& call, std::string_view name) {
  return std::string(call.param(name).value_or(""));
}

boost::asio::awaitable<Reply> list(Call& call) {
  bool include_archived = false;
  if (auto v = call.request().query_param("includeArchived")) {
    if (*v == "true") {
      include_archived = true;
    } else if (*v != "false") {
      co_return text_reply(400,
                           "Failed to deserialize query string: includeArchived: "
                           "provided string was not `true` or `false`");
    }
  }
  const auto identity = require_identity(call.state);
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    bj::array out;
    for (const auto& p : db::projects::list_projects(conn, identity, include_archived))
      out.push_back(project_dto(p));
    return bj::value(std::move(out));
  }));
}

boost::asio::awaitable<Reply> create(Call& call) {
  auto body = read_json_body<CreateBody>(call);
  if (!body) co_return body.error();
  const auto identity = require_identity(call.state);
  const std::string name(rag::vault::trim_ws(body->name));
  if (name.empty()) throw AppError::validation("项目名不能为空");
  std::optional<std::string> root;
  if (body->root_path) {
    const std::string trimmed(rag::vault::trim_ws(*body->root_path));
    if (!trimmed.empty()) {
      if (!fs::path(trimmed).is_absolute()) throw AppError::validation("绑定路径必须是绝对路径");
      std::error_code ec;
      if (!fs::is_directory(trimmed, ec))
        throw AppError::validation(fmt::format("绑定路径不存在或不是文件夹: {}", trimmed));
      root = trimmed;
    }
  }
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    return bj::value(project_dto(
        db::projects::create_project_with_root(conn, identity, name, body->icon, root)));
  }));
}

boost::asio::awaitable<Reply> update(Call& call) {
  auto body = read_json_body<UpdateBody>(call);
  if (!body) co_return body.error();
  require_identity(call.state);
  const auto id = param(call, "id");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    db::projects::update_project(conn, id, {body->name, body->icon, body->status, body->sort_key});
    auto row = db::projects::get_project(conn, id);
    if (!row) throw AppError::not_found(fmt::format("project {} not found", id));
    return bj::value(project_dto(*row));
  }));
}

boost::asio::awaitable<Reply> remove(Call& call) {
  require_identity(call.state);
  const auto id = param(call, "id");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    const auto children = db::projects::count_project_children(conn, id);
    if (children.conversations >= 1)
      throw AppError::validation(
          fmt::format("项目内还有 {} 个会话,无法删除——请先把会话移到其他项目,或改用归档",
                      children.conversations));
    db::projects::delete_project(conn, id);
    return bj::value(
        {{"ok", true}, {"detachedConversations", 0}, {"detachedTasks", children.tasks}});
  }));
}

boost::asio::awaitable<Reply> list_notes(Call& call) {
  require_identity(call.state);
  const auto id = param(call, "id");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    bj::array out;
    for (const auto& n : db::projects::list_project_notes(conn, id)) out.push_back(note_dto(n));
    return bj::value(std::move(out));
  }));
}

boost::asio::awaitable<Reply> create_note(Call& call) {
  auto body = read_json_body<CreateNoteBody>(call);
  if (!body) co_return body.error();
  require_identity(call.state);
  const std::string text(rag::vault::trim_ws(body->text_md));
  if (text.empty()) throw AppError::validation("记忆内容不能为空");
  const auto id = param(call, "id");
  const std::string kind = body->kind.value_or("knowledge");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    return bj::value(note_dto(db::projects::create_project_note(
        conn, id, kind, text, std::nullopt, std::optional<std::string>("user"))));
  }));
}

boost::asio::awaitable<Reply> update_note(Call& call) {
  auto body = read_json_body<UpdateNoteBody>(call);
  if (!body) co_return body.error();
  require_identity(call.state);
  const auto note = param(call, "noteId");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    db::projects::update_project_note(conn, note, {body->kind, body->text_md, body->pinned});
    return bj::value({{"ok", true}});
  }));
}

boost::asio::awaitable<Reply> delete_note(Call& call) {
  require_identity(call.state);
  const auto note = param(call, "noteId");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    db::projects::delete_project_note(conn, note);
    return bj::value({{"ok", true}});
  }));
}

boost::asio::awaitable<Reply> list_tasks(Call& call) {
  require_identity(call.state);
  const auto id = param(call, "id");
  co_return json_reply(co_await with_business(call.state, [&](db::Connection& conn) {
    bj::array out;
    for (const auto& t : db::tasks::list_tasks_by_project(conn, id)) out.push_back(task_dto(t));
    return bj::value(std::move(out));
  }));
}

}  // namespace

std::string require_identity(const ApiState& state) {
  const auto auth = state.auth_view();
  if (!auth.signed_in) throw AppError::unauthorized("Not authenticated");
  if (auth.account_id.empty()) throw AppError::unauthorized("No account");
  return auth.account_id;
}

fs::path project_fs_root(const ApiState& state, const std::string& project_id) {
  auto account = state.require_account();
  auto conn = account.dbs.business.get();
  auto project = db::projects::get_project(*conn, project_id);
  if (!project) throw AppError::not_found(fmt::format("project {} not found", project_id));
  if (project->root_path) return *project->root_path;
  return fs::path(account.data_dir) / "projects" / project_id;
}

Router routes() {
  Router r;
  r.route("GET", "/", list);
  r.route("POST", "/", create);
  r.route("PATCH", "/:id", update);
  r.route("DELETE", "/:id", remove);
  r.route("GET", "/:id/notes", list_notes);
  r.route("POST", "/:id/notes", create_note);
  r.route("PATCH", "/:id/notes/:noteId", update_note);
  r.route("DELETE", "/:id/notes/:noteId", delete_note);
  r.route("GET", "/:id/tasks", list_tasks);
  r.route("GET", "/:id/files", list_fs_files);
  r.route("GET", "/:id/fs-file", read_fs_file);
  r.route("GET", "/:id/deliverables", list_deliverables);
  r.route("DELETE", "/:id/deliverables", delete_deliverable);
  r.route("GET", "/:id/entities", list_project_entities);
  return r;
}

}  // namespace nolva::api::projects
