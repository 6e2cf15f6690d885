#include "agent/tools/approval/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "agent/text.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"
#include "util/ids.hpp"

namespace nolva::agent::tools::approval {

namespace bj = boost::json;
using types::ToolErrorKind;
using types::ToolResult;

namespace {

auto log() { return logging::get("agent::tools::approval"); }

std::optional<std::string> non_empty_string(const types::AgentContext& ctx, std::string_view key) {
  auto s = ctx.meta_string(key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

bj::value opt_value(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

// The success of a wait on an approval that is already answered.
ToolResult already_answered(const db::approval_requests::ApprovalRequest& row) {
  bj::object data;
  data.emplace("approval_id", row.id);
  data.emplace("status", row.status);
  data.emplace("response", opt_value(row.response));
  return ToolResult::success_with_data(
      fmt::format("Approval '{}' already {} (response: {}).", row.title, row.status,
                  row.response.value_or("(none)")),
      std::move(data));
}

std::optional<db::approval_requests::ApprovalRequest> read_row(db::DbPool& pool,
                                                               const std::string& id) {
  auto conn = pool.get();
  return db::approval_requests::get_by_id(*conn, id);
}

}  // namespace

std::optional<std::string> derive_dispatch_id(const types::AgentContext& ctx) {
  return non_empty_string(ctx, "dispatch_id");
}

ApprovalTarget derive_approval_target(const types::AgentContext& ctx) {
  ApprovalTarget t;
  const auto first_id = [&]() -> std::optional<std::string> {
    if (ctx.conversation_id.empty()) return std::nullopt;
    return ctx.conversation_id;
  };
  if (ctx.metadata.empty()) {
    t.scope_conversation_id = first_id();
  } else {
    auto candidate = non_empty_string(ctx, "origin_conversation_id");
    if (ctx.meta("agent_id") != nullptr) {
      t.scope_conversation_id = std::move(candidate);
    } else {
      t.scope_conversation_id = candidate ? std::move(candidate) : first_id();
    }
  }
  t.origin_agent = ctx.meta_string("agent_id");
  t.task = derive_dispatch_id(ctx);
  return t;
}

std::string resolve_agent_name(db::Connection& conn, std::string_view agent_id) {
  try {
    if (auto name =
            conn.query_scalar<std::string>("SELECT name FROM sub_agents WHERE id = ?1", agent_id)) {
      return *name;
    }
  } catch (const db::DbError&) {
  }
  return std::string(agent_id);
}

boost::asio::awaitable<std::string> create_approval_request(db::DbPool pool, ApprovalHub& hub,
                                                            NewApproval request) {
  struct Created {
    std::string id;
    std::string agent_name;
    std::uint32_t pending = 0;
  };
  Created created = co_await runtime::blocking([&] {
    auto conn = pool.get();
    db::approval_requests::ApprovalRequest row;
    row.id = "apr_" + util::uuid_v4();
    row.identity_id = request.identity_id;
    row.agent_id = request.agent_id;
    row.agent_name =
        request.agent_name ? *request.agent_name : resolve_agent_name(*conn, request.agent_id);
    row.conversation_id = request.conversation_id;
    row.title = request.title;
    row.context = request.context;
    row.question = request.question;
    row.status = "pending";
    row.priority = request.priority;
    row.options = request.options;
    row.payload = request.payload;
    row.resource_id = request.resource_id;
    row.created_at = db::approval_requests::utc_now_text();
    row.updated_at = row.created_at;
    row.kind = request.kind;
    row.dispatch_id = request.dispatch_id;
    db::approval_requests::insert(*conn, row);
    try {
      db::approval_scopes::upsert(
          *conn, row.id,
          {request.target.scope_conversation_id, request.target.origin_agent, request.target.task,
           request.target.subject});
    } catch (const std::exception& e) {
      log()->warn("写审批展示归属失败,回退旧语义 error={} approval_id={}", e.what(), row.id);
    }
    return Created{row.id, row.agent_name, 0};
  });
  hub.approval_request_created(ApprovalCreatedEvent{created.id, created.agent_name, request.title,
                                                    request.priority, request.conversation_id,
                                                    request.target.scope_conversation_id});
  std::uint32_t pending = 0;
  try {
    pending = co_await runtime::blocking([&] {
      auto conn = pool.get();
      return db::approval_requests::count_pending(*conn, request.identity_id);
    });
  } catch (const std::exception&) {
    pending = 0;  // a failed count is announced as 0
  }
  hub.approval_count_changed(pending);
  co_return created.id;
}

std::uint64_t effective_wait_ms(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultWaitMs;
  return std::clamp(*requested, kMinWaitMs, kMaxWaitMs);
}

boost::asio::awaitable<ToolResult> exec_wait_approval(const ApprovalServices& services,
                                                      WaitApprovalData data,
                                                      std::string identity_id,
                                                      std::string conversation_key) {
  const std::string id(trim_space(data.approval_id));
  if (id.empty()) co_return ToolResult::error("approval_id is required");
  const std::uint64_t limit = effective_wait_ms(data.timeout_ms);
  db::DbPool pool = services.pool;

  auto first = co_await runtime::blocking([&] { return read_row(pool, id); });
  if (!first) {
    co_return ToolResult::error_with_kind(ToolErrorKind::NotFound,
                                          fmt::format("Approval {} not found", id));
  }
  if (first->identity_id != identity_id) {
    co_return ToolResult::error_with_kind(ToolErrorKind::PermissionDenied,
                                          "无权操作：审批不属于当前身份。");
  }
  if (first->status != "pending") co_return already_answered(*first);

  auto reg = services.waiters->register_waiter(id);
  WaiterGuard guard(*services.waiters, reg);
  if (reg.replaced_older) {
    log()->warn(
        "wait_approval: replacing existing waiter (previous caller will see channel closed) "
        "approval_id={}",
        id);
  }
  // An answer stored between the first read and the registration is found here.
  std::optional<db::approval_requests::ApprovalRequest> second;
  try {
    second = co_await runtime::blocking([&] { return read_row(pool, id); });
  } catch (const std::exception&) {
  }
  if (second && second->status != "pending") co_return already_answered(*second);

  // Without a running turn nothing can stop the wait but the answer and the time limit.
  std::optional<runtime::CancellationToken> running;
  if (services.active_tokens) running = services.active_tokens->get(conversation_key);
  runtime::CancellationToken token = running.value_or(runtime::CancellationToken{});
  log()->info(
      "Agent began waiting on approval phase=approval.wait_start approval_id={} "
      "conversation_id={} timeout_ms={}",
      id, conversation_key, limit);
  const WaitOutcome result = co_await await_registered(reg, limit, token, *services.clock);

  if (const auto* answered = std::get_if<outcome::Answered>(&result)) {
    log()->info(
        "wait_approval unblocked by user response phase=approval.wait_resolved approval_id={} "
        "status={}",
        id, answered->wakeup.status);
    bj::object out;
    out.emplace("approval_id", id);
    out.emplace("status", answered->wakeup.status);
    out.emplace("response", opt_value(answered->wakeup.response));
    co_return ToolResult::success_with_data(
        fmt::format("Approval {} {}: {}", id, answered->wakeup.status,
                    answered->wakeup.response.value_or("(no response text)")),
        std::move(out));
  }
  if (std::holds_alternative<outcome::TimedOut>(result)) {
    log()->info(
        "wait_approval timed out — approval still pending phase=approval.wait_timeout "
        "approval_id={} timeout_ms={}",
        id, limit);
    bj::object out;
    out.emplace("approval_id", id);
    out.emplace("status", "timeout");
    out.emplace("still_pending", true);
    co_return ToolResult::success_with_data(
        fmt::format("Approval {} not yet answered after {}ms. The approval is still pending; tell "
                    "the user you'll wait, end this turn — a late response will wake a fresh chat "
                    "turn automatically.",
                    id, limit),
        std::move(out));
  }
  if (std::holds_alternative<outcome::Cancelled>(result)) {
    log()->info("wait_approval cancelled by user-stop phase=approval.wait_cancelled approval_id={}",
                id);
    co_return ToolResult::error("wait_approval cancelled (user stopped the turn)");
  }
  co_return ToolResult::error("wait_approval superseded by a newer waiter on the same approval_id");
}

}  // namespace nolva::agent::tools::approval
