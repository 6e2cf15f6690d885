#pragma once

// The approval stores of the business database: requests (`approval_requests`),
// standing grants (`approval_grants`), display scopes (`approval_scopes`) and the
// approval-mode preferences kept in the key-value table `config`.
//
// Every function runs one or two statements on the caller's connection and is
// synchronous: callers on the async runtime run it on the blocking pool.
// Thread-safety: stateless.
//
// Errors: the functions that report failures throw DbError (SQLite's own text);
// those documented as lenient never throw on database trouble.
//
// Invariant: answering, cancelling and expiring are guarded updates ("AND status =
// 'pending'"), so of two concurrent transitions of one request exactly one wins and
// the other sees false (or 0).

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/approval_mode.hpp"
#include "db/sqlite.hpp"
#include "util/json_record.hpp"

namespace nolva::db::approval_requests {

struct ApprovalRequest {
  std::string id;
  std::string identity_id;
  std::string agent_id;
  std::string agent_name;
  std::optional<std::string> conversation_id;
  std::optional<std::string> task_type;
  std::string title;
  std::string context;
  std::string question;
  std::optional<std::string> options;
  std::string status = "pending";
  std::optional<std::string> response;
  std::optional<std::string> responded_at;
  int32_t injected = 0;
  std::string priority = "normal";
  std::optional<std::string> expires_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> kind;
  std::optional<std::string> payload;
  std::optional<std::string> resource_id;
  // The display scope, present only when the query joined `approval_scopes`.
  std::optional<std::string> scope_conversation_id;
  std::optional<std::string> origin_agent_name;
  std::optional<std::string> dispatch_id;
};

// The front-end form: every key always written, camelCase, absent values as null.
boost::json::object to_json(const ApprovalRequest& r);

// The current UTC time as "YYYY-MM-DD HH:MM:SS", the form of every time column.
std::string utc_now_text();

// Stores a new row (response, responded_at and injected keep their defaults).
void insert(Connection& conn, const ApprovalRequest& r);
// Answers a pending request; false when there is no such id or it is no longer pending.
bool respond(Connection& conn, std::string_view id, std::string_view response);
// Cancels a pending request; false when it is not pending.
bool cancel(Connection& conn, std::string_view id);
// Expires pending requests past their own deadline or created more than three days
// ago. Lenient: a failing statement counts as 0.
uint64_t expire_stale(Connection& conn);
// Lenient: 0 on failure.
uint32_t count_pending(Connection& conn, std::string_view identity_id);
// (conversation id, pending count) by execution conversation. Lenient.
std::vector<std::pair<std::string, uint32_t>> count_pending_by_conversation(
    Connection& conn, std::string_view identity_id);
// Newest first, with the display scope joined. A status "resolved" also lists
// "injected"; a conversation filter matches the display conversation, falling back
// to the execution conversation. Throws on any failure, an unreadable row included.
std::vector<ApprovalRequest> list_by_identity(Connection& conn, std::string_view identity_id,
                                              const std::optional<std::string>& status,
                                              const std::optional<std::string>& conversation_id,
                                              int32_t limit, int32_t offset);
// At most 50 pending requests of one kind, newest first. Lenient.
std::vector<ApprovalRequest> list_pending_by_kind(Connection& conn, std::string_view identity_id,
                                                  std::string_view kind);
// Pending and resolved requests in asking order, then the five most recently
// updated injected ones. Lenient.
std::vector<ApprovalRequest> list_active_for_conversation(Connection& conn,
                                                          std::string_view agent_id,
                                                          std::string_view conversation_id);
// No row gives nothing; no display scope is read.
std::optional<ApprovalRequest> get_by_id(Connection& conn, std::string_view id);

}  // namespace nolva::db::approval_requests

namespace nolva::db::approval_grants {

// From narrow to wide.
enum class GrantScope : uint8_t { Task, Conversation, Project, Agent, Identity };

std::string_view scope_name(GrantScope s);
// Exact, case-sensitive names only.
std::optional<GrantScope> parse_scope(std::string_view text);

// What a tool call is compared with.
struct GrantContext {
  std::optional<std::string> task;
  std::optional<std::string> conversation;
  std::optional<std::string> project;
  std::optional<std::string> agent;
};

// One `approval_grants` row as the settings side reads it (JSON, snake_case keys).
struct ApprovalGrant {
  std::string id;
  std::string identity_id;
  std::string scope;
  std::optional<std::string> scope_id;
  std::string subject;
  std::optional<std::string> fingerprint;
  std::optional<std::string> granted_from;
  std::string granted_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;

  static constexpr std::string_view kRecordName = "ApprovalGrant";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ApprovalGrant::id>("id").required(),
                      field<&ApprovalGrant::identity_id>("identity_id").required(),
                      field<&ApprovalGrant::scope>("scope").required(),
                      field<&ApprovalGrant::scope_id>("scope_id"),
                      field<&ApprovalGrant::subject>("subject").required(),
                      field<&ApprovalGrant::fingerprint>("fingerprint"),
                      field<&ApprovalGrant::granted_from>("granted_from"),
                      field<&ApprovalGrant::granted_at>("granted_at").required(),
                      field<&ApprovalGrant::expires_at>("expires_at"),
                      field<&ApprovalGrant::revoked_at>("revoked_at")};
  }
};

// The subjects of the identity's live grants (not revoked, not expired) that apply to
// `ctx`: identity grants always, the others when their scope id equals the context's
// value byte for byte. Rows with an unknown scope are skipped; duplicates stay.
// Throws DbError; an unreadable row fails the lookup.
std::vector<std::string> applicable_subjects(Connection& conn, std::string_view identity_id,
                                             const GrantContext& ctx);

// Stores one grant as given (no validation of the subject). Throws DbError.
void create(Connection& conn, std::string_view id, std::string_view identity_id, GrantScope scope,
            const std::optional<std::string>& scope_id, std::string_view subject,
            const std::optional<std::string>& fingerprint,
            const std::optional<std::string>& granted_from,
            const std::optional<std::string>& expires_at);

}  // namespace nolva::db::approval_grants

namespace nolva::db::approval_scopes {

struct ApprovalScope {
  std::optional<std::string> scope_conversation_id;
  std::optional<std::string> origin_agent_name;
  std::optional<std::string> task_id;
  std::optional<std::string> subject;
};

// Throws DbError.
std::optional<ApprovalScope> get(Connection& conn, std::string_view approval_id);
// Inserts or replaces the four scope columns (a null replaces an older value);
// `created_at` keeps its first value. Throws DbError.
void upsert(Connection& conn, std::string_view approval_id, const ApprovalScope& scope);

}  // namespace nolva::db::approval_scopes

namespace nolva::db::approval_mode_prefs {

using domain::ApprovalMode;

inline constexpr std::string_view kDefaultKey = "approval.mode.default";
// "approval.mode.conv.<id>"
std::string conversation_key(std::string_view conversation_id);

// Lenient: a missing row, a database error or an unknown text give nothing.
std::optional<ApprovalMode> read_key(Connection& conn, std::string_view key);
// Stores the mode, or removes the key when none is given. Throws DbError.
void write_key(Connection& conn, std::string_view key, std::optional<ApprovalMode> mode);
// The conversation's mode, else the account default, else Auto. Never fails.
ApprovalMode effective_for(Connection& conn, const std::optional<std::string>& conversation_id);

}  // namespace nolva::db::approval_mode_prefs
