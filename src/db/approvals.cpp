#include "db/approvals.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <ctime>

#include "log/logging.hpp"
#include "db/row_read.hpp"

namespace nolva::db::approval_requests {

namespace {

auto log() { return logging::get("db::approval_requests"); }

// Every reader selects exactly these columns in this order, so a row maps by
// position; the joined queries add the two display-scope columns at the end.
constexpr std::string_view kColumns =
    "a.id, a.identity_id, a.agent_id, a.agent_name, a.conversation_id, a.task_type, a.title, "
    "a.context, a.question, a.options, a.status, a.response, a.responded_at, a.injected, "
    "a.priority, a.expires_at, a.created_at, a.updated_at, a.kind, a.payload, a.resource_id, "
    "a.dispatch_id";

// A text or nothing: NULL and values of another type read as absent, never as errors.
std::optional<std::string> lenient_text(const Statement& st, int col) {
  if (col >= st.column_count() || st.is_null(col)) return std::nullopt;
  return st.column_text(col);
}

ApprovalRequest read_row(const Statement& st, bool with_scope) {
  ApprovalRequest r;
  r.id = rows::text(st, 0);
  r.identity_id = rows::text(st, 1);
  r.agent_id = rows::text(st, 2);
  r.agent_name = rows::text(st, 3);
  r.conversation_id = st.column_opt_text(4);
  r.task_type = st.column_opt_text(5);
  r.title = rows::text(st, 6);
  r.context = rows::text(st, 7);
  r.question = rows::text(st, 8);
  r.options = st.column_opt_text(9);
  r.status = rows::text(st, 10);
  r.response = st.column_opt_text(11);
  r.responded_at = st.column_opt_text(12);
  const int64_t injected = rows::integer(st, 13);
  if (injected < INT32_MIN || injected > INT32_MAX) {
    throw DbError(fmt::format("injected value {} out of range for i32", injected));
  }
  r.injected = static_cast<int32_t>(injected);
  r.priority = rows::text(st, 14);
  r.expires_at = st.column_opt_text(15);
  r.created_at = rows::text(st, 16);
  r.updated_at = rows::text(st, 17);
  r.kind = lenient_text(st, 18);
  r.payload = lenient_text(st, 19);
  r.resource_id = lenient_text(st, 20);
  r.dispatch_id = lenient_text(st, 21);
  if (with_scope) {
    r.scope_conversation_id = lenient_text(st, 22);
    r.origin_agent_name = lenient_text(st, 23);
  }
  return r;
}

// Reads every row of `st`, skipping rows that cannot be mapped; a stepping error
// ends the list with what was read.
std::vector<ApprovalRequest> read_lenient(Statement& st, bool with_scope) {
  std::vector<ApprovalRequest> out;
  try {
    while (st.step()) {
      try {
        out.push_back(read_row(st, with_scope));
      } catch (const DbError&) {
      }
    }
  } catch (const DbError&) {
  }
  return out;
}

std::string select_plain(std::string_view where_and_tail) {
  return fmt::format("SELECT {} FROM approval_requests a {}", kColumns, where_and_tail);
}

boost::json::value opt(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

std::string utc_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

boost::json::object to_json(const ApprovalRequest& r) {
  boost::json::object o;
  o.reserve(24);
  o.emplace("id", r.id);
  o.emplace("identityId", r.identity_id);
  o.emplace("agentId", r.agent_id);
  o.emplace("agentName", r.agent_name);
  o.emplace("conversationId", opt(r.conversation_id));
  o.emplace("taskType", opt(r.task_type));
  o.emplace("title", r.title);
  o.emplace("context", r.context);
  o.emplace("question", r.question);
  o.emplace("options", opt(r.options));
  o.emplace("status", r.status);
  o.emplace("response", opt(r.response));
  o.emplace("respondedAt", opt(r.responded_at));
  o.emplace("injected", r.injected);
  o.emplace("priority", r.priority);
  o.emplace("expiresAt", opt(r.expires_at));
  o.emplace("createdAt", r.created_at);
  o.emplace("updatedAt", r.updated_at);
  o.emplace("kind", opt(r.kind));
  o.emplace("payload", opt(r.payload));
  o.emplace("resourceId", opt(r.resource_id));
  o.emplace("scopeConversationId", opt(r.scope_conversation_id));
  o.emplace("originAgentName", opt(r.origin_agent_name));
  o.emplace("dispatchId", opt(r.dispatch_id));
  return o;
}

void insert(Connection& conn, const ApprovalRequest& r) {
  conn.execute(
      "INSERT INTO approval_requests (id, identity_id, agent_id, agent_name, conversation_id, "
      "task_type, title, context, question, options, status, priority, expires_at, created_at, "
      "updated_at, kind, payload, resource_id, dispatch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
      r.id, r.identity_id, r.agent_id, r.agent_name, r.conversation_id, r.task_type, r.title,
      r.context, r.question, r.options, r.status, r.priority, r.expires_at, r.created_at,
      r.updated_at, r.kind, r.payload, r.resource_id, r.dispatch_id);
  log()->info(
      "phase=approval.created approval_id={} agent_id={} conversation_id={} title={} "
      "priority={}",
      r.id, r.agent_id, r.conversation_id.value_or(""), r.title, r.priority);
}

bool respond(Connection& conn, std::string_view id, std::string_view response) {
  const bool changed = guarded_update(
      conn,
      "UPDATE approval_requests SET status = 'resolved', response = ?1, responded_at = "
      "datetime('now'), updated_at = datetime('now') WHERE id = ?2 AND status = 'pending'",
      response, id);
  if (changed) {
    log()->info("phase=approval.resolved approval_id={} response_len={}", id, response.size());
  }
  return changed;
}

bool cancel(Connection& conn, std::string_view id) {
  const bool changed = guarded_update(conn,
                                      "UPDATE approval_requests SET status = 'cancelled', "
                                      "updated_at = datetime('now') WHERE id = ?1 AND status = "
                                      "'pending'",
                                      id);
  if (changed) log()->info("phase=approval.cancelled approval_id={}", id);
  return changed;
}

uint64_t expire_stale(Connection& conn) {
  constexpr int kMaxAgeDays = 3;
  const std::string modifier = fmt::format("-{} days", kMaxAgeDays);
  int64_t n = 0;
  try {
    n = conn.execute(
        "UPDATE approval_requests SET status = 'expired', updated_at = datetime('now') WHERE "
        "status = 'pending' AND ( (expires_at IS NOT NULL AND expires_at < datetime('now')) OR "
        "created_at < datetime('now', ?1) )",
        modifier);
  } catch (const DbError&) {
    return 0;
  }
  if (n > 0) log()->info("phase=approval.expired count={}", n);
  return static_cast<uint64_t>(n);
}

uint32_t count_pending(Connection& conn, std::string_view identity_id) {
  try {
    return static_cast<uint32_t>(
        conn.query_scalar<int64_t>(
                "SELECT COUNT(*) FROM approval_requests WHERE identity_id = ?1 AND status = "
                "'pending'",
                identity_id)
            .value_or(0));
  } catch (const DbError&) {
    return 0;
  }
}

std::vector<std::pair<std::string, uint32_t>> count_pending_by_conversation(
    Connection& conn, std::string_view identity_id) {
  std::vector<std::pair<std::string, uint32_t>> out;
  try {
    auto st = conn.prepare(
        "SELECT conversation_id, COUNT(*) as cnt FROM approval_requests WHERE identity_id = ?1 "
        "AND status = 'pending' AND conversation_id IS NOT NULL GROUP BY conversation_id");
    st.bind_all(identity_id);
    while (st.step()) {
      if (st.is_null(0)) continue;
      out.emplace_back(st.column_text(0), static_cast<uint32_t>(st.column_int64(1)));
    }
  } catch (const DbError&) {
  }
  return out;
}

std::vector<ApprovalRequest> list_by_identity(Connection& conn, std::string_view identity_id,
                                              const std::optional<std::string>& status,
                                              const std::optional<std::string>& conversation_id,
                                              int32_t limit, int32_t offset) {
  // Only fixed condition texts and parameter numbers enter the SQL; every value is bound.
  std::string where = "a.identity_id = ?1";
  int next = 2;
  const bool bind_status = status && *status != "resolved";
  if (status) {
    where += bind_status ? fmt::format(" AND a.status = ?{}", next++)
                         : std::string(" AND a.status IN ('resolved', 'injected')");
  }
  if (conversation_id) {
    where += fmt::format(" AND COALESCE(s.scope_conversation_id, a.conversation_id) = ?{}", next++);
  }
  const int limit_no = next++;
  const int offset_no = next++;
  auto st = conn.prepare(fmt::format(
      "SELECT {}, s.scope_conversation_id AS scope_conversation_id, s.origin_agent_name AS "
      "origin_agent_name FROM approval_requests a LEFT JOIN approval_scopes s ON s.approval_id = "
      "a.id WHERE {} ORDER BY a.created_at DESC LIMIT ?{} OFFSET ?{}",
      kColumns, where, limit_no, offset_no));
  int i = 1;
  st.bind(i++, identity_id);
  if (bind_status) st.bind(i++, *status);
  if (conversation_id) st.bind(i++, *conversation_id);
  st.bind(i++, static_cast<int64_t>(limit));
  st.bind(i++, static_cast<int64_t>(offset));
  std::vector<ApprovalRequest> out;
  while (st.step()) out.push_back(read_row(st, true));
  return out;
}

std::vector<ApprovalRequest> list_pending_by_kind(Connection& conn, std::string_view identity_id,
                                                  std::string_view kind) {
  try {
    auto st = conn.prepare(select_plain(
        "WHERE identity_id = ?1 AND kind = ?2 AND status = 'pending' ORDER BY created_at DESC "
        "LIMIT 50"));
    st.bind_all(identity_id, kind);
    return read_lenient(st, false);
  } catch (const DbError&) {
    return {};
  }
}

std::vector<ApprovalRequest> list_active_for_conversation(Connection& conn,
                                                          std::string_view agent_id,
                                                          std::string_view conversation_id) {
  std::vector<ApprovalRequest> out;
  const auto append = [&](std::string_view tail) {
    try {
      auto st = conn.prepare(select_plain(tail));
      st.bind_all(agent_id, conversation_id);
      for (auto& r : read_lenient(st, false)) out.push_back(std::move(r));
    } catch (const DbError&) {
    }
  };
  append(
      "WHERE agent_id = ?1 AND conversation_id = ?2 AND status IN ('pending', 'resolved') "
      "ORDER BY created_at ASC");
  append(
      "WHERE agent_id = ?1 AND conversation_id = ?2 AND status = 'injected' ORDER BY updated_at "
      "DESC LIMIT 5");
  return out;
}

std::optional<ApprovalRequest> get_by_id(Connection& conn, std::string_view id) {
  return rows::query_one(
      conn, select_plain("WHERE id = ?1"), [](const Statement& st) { return read_row(st, false); },
      id);
}

}  // namespace nolva::db::approval_requests

namespace nolva::db::approval_grants {

namespace {
constexpr std::string_view kScopeNames[] = {"task", "conversation", "project", "agent", "identity"};
}

std::string_view scope_name(GrantScope s) { return kScopeNames[static_cast<std::size_t>(s)]; }

std::optional<GrantScope> parse_scope(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kScopeNames); ++i) {
    if (text == kScopeNames[i]) return static_cast<GrantScope>(i);
  }
  return std::nullopt;
}

std::vector<std::string> applicable_subjects(Connection& conn, std::string_view identity_id,
                                             const GrantContext& ctx) {
  struct Row {
    std::string scope;
    std::optional<std::string> scope_id;
    std::string subject;
  };
  std::vector<Row> live;
  {
    auto st = conn.prepare(
        "SELECT scope, scope_id, subject FROM approval_grants WHERE identity_id = ?1 AND "
        "revoked_at IS NULL AND (expires_at IS NULL OR expires_at > datetime('now'))");
    st.bind_all(identity_id);
    while (st.step()) live.push_back({rows::text(st, 0), st.column_opt_text(1), rows::text(st, 2)});
  }
  std::vector<std::string> out;
  for (auto& row : live) {
    const auto scope = parse_scope(row.scope);
    if (!scope) continue;
    const std::optional<std::string>* wanted = nullptr;
    switch (*scope) {
      case GrantScope::Identity:
        out.push_back(std::move(row.subject));
        continue;
      case GrantScope::Task:
        wanted = &ctx.task;
        break;
      case GrantScope::Conversation:
        wanted = &ctx.conversation;
        break;
      case GrantScope::Project:
        wanted = &ctx.project;
        break;
      case GrantScope::Agent:
        wanted = &ctx.agent;
        break;
    }
    if (row.scope_id && *wanted && *row.scope_id == **wanted) out.push_back(std::move(row.subject));
  }
  return out;
}

void create(Connection& conn, std::string_view id, std::string_view identity_id, GrantScope scope,
            const std::optional<std::string>& scope_id, std::string_view subject,
            const std::optional<std::string>& fingerprint,
            const std::optional<std::string>& granted_from,
            const std::optional<std::string>& expires_at) {
  conn.execute(
      "INSERT INTO approval_grants (id, identity_id, scope, scope_id, subject, fingerprint, "
      "granted_from, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, identity_id, scope_name(scope), scope_id, subject, fingerprint, granted_from, expires_at);
}

}  // namespace nolva::db::approval_grants

namespace nolva::db::approval_scopes {

std::optional<ApprovalScope> get(Connection& conn, std::string_view approval_id) {
  return rows::query_one(
      conn,
      "SELECT scope_conversation_id, origin_agent_name, task_id, subject FROM approval_scopes "
      "WHERE approval_id = ?1",
      [](const Statement& st) {
        return ApprovalScope{st.column_opt_text(0), st.column_opt_text(1), st.column_opt_text(2),
                             st.column_opt_text(3)};
      },
      approval_id);
}

void upsert(Connection& conn, std::string_view approval_id, const ApprovalScope& scope) {
  conn.execute(
      "INSERT INTO approval_scopes\n"
      "             (approval_id, scope_conversation_id, origin_agent_name, task_id, subject)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "         ON CONFLICT(approval_id) DO UPDATE SET\n"
      "             scope_conversation_id = excluded.scope_conversation_id,\n"
      "             origin_agent_name     = excluded.origin_agent_name,\n"
      "             task_id               = excluded.task_id,\n"
      "             subject               = excluded.subject",
      approval_id, scope.scope_conversation_id, scope.origin_agent_name, scope.task_id,
      scope.subject);
}

}  // namespace nolva::db::approval_scopes

namespace nolva::db::approval_mode_prefs {

std::string conversation_key(std::string_view conversation_id) {
  return fmt::format("approval.mode.conv.{}", conversation_id);
}

std::optional<ApprovalMode> read_key(Connection& conn, std::string_view key) {
  try {
    const auto value = conn.query_scalar<std::optional<std::string>>(
        "SELECT value FROM config WHERE key = ?1", key);
    if (!value || !*value) return std::nullopt;
    return domain::parse_approval_mode(**value);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

void write_key(Connection& conn, std::string_view key, std::optional<ApprovalMode> mode) {
  if (mode) {
    conn.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key,
                 domain::approval_mode_name(*mode));
  } else {
    conn.execute("DELETE FROM config WHERE key = ?1", key);
  }
}

ApprovalMode effective_for(Connection& conn, const std::optional<std::string>& conversation_id) {
  if (conversation_id) {
    if (auto m = read_key(conn, conversation_key(*conversation_id))) return *m;
  }
  if (auto m = read_key(conn, kDefaultKey)) return *m;
  return ApprovalMode::Auto;
}

}  // namespace nolva::db::approval_mode_prefs
