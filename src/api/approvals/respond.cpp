#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "agent/text.hpp"
#include "api/approvals/hub.hpp"
#include "api/approvals/routes.hpp"
#include "api/body.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "db/conversations.hpp"
#include "db/text_cut.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/ids.hpp"

namespace nolva::api::approvals {

namespace bj = boost::json;
namespace requests = db::approval_requests;
namespace grants = db::approval_grants;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("api::approvals"); }

struct RespondRequest {
  std::string response;
  std::optional<std::string> remember_scope;
  static constexpr std::string_view kRecordName = "RespondRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&RespondRequest::response>("response").required(),
                      field<&RespondRequest::remember_scope>("rememberScope")};
  }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The card's approve-and-remember buttons send answers that begin with "approve".
bool remembers(std::string_view response) {
  return ascii_lower(agent::trim_space(response)).starts_with("approve");
}

constexpr std::size_t kReplyResponseChars = 500;
constexpr std::string_view kBlueprint = "subagent_blueprint";
constexpr std::string_view kBlueprintUpdate = "subagent_blueprint_update";

// What the answer's database steps found, gathered under one connection.
struct Answered {
  std::optional<requests::ApprovalRequest> record;  // read back after the update
  std::uint32_t pending = 0;
  bool main_chat = false;
};

boost::asio::awaitable<void> resume_chat(ApiState state, std::string conversation_id,
                                         std::string approval_id, std::string text) {
  log()->info(
      "Resuming Main AI chat session after approval response phase=approval.chat_resume_start "
      "approval_id={} conversation_id={}",
      approval_id, conversation_id);
  std::expected<std::string, AppError> result =
      std::unexpected(AppError::invalid_state("chat is not available"));
  if (auto chat = state.chat->get()) {
    ws::ChatSend send;
    send.message = std::move(text);
    send.conversation_id = conversation_id;
    auto op = chat->execute_chat(std::move(send));
    result = co_await std::move(op);
  }
  if (result) {
    log()->info(
        "Main AI chat resumed phase=approval.chat_resume_ok approval_id={} conversation_id={}",
        approval_id, *result);
  } else {
    log()->warn(
        "Failed to resume Main AI chat after approval response phase=approval.chat_resume_failed "
        "approval_id={} conversation_id={} error={}",
        approval_id, conversation_id, result.error().message());
  }
}

// Tells the conversation's main agent of the answer, and starts its chat again when no
// run will pick the answer up by itself.
void carry_to_conversation(const ApiState& state, const AccountHandles& account,
                           const requests::ApprovalRequest& record, const std::string& response,
                           bool woke, bool main_chat, const boost::asio::any_io_executor& ex) {
  const std::string& conversation = *record.conversation_id;
  std::string text = reply_text(record.id, record.title, response);
  if (account.dispatch_sender) {
    DispatchOffer task{"message.reply_needed",
                       "message",
                       "internal",
                       "now",
                       "business",
                       conversation,
                       bj::object{{"content", text},
                                  {"sender_type", "system"},
                                  {"conversation_id", conversation},
                                  {"approval_id", record.id},
                                  {"user_response", response},
                                  {"title", fmt::format("审批回复: {}", record.title)}}};
    if (auto sent = account.dispatch_sender(std::move(task)); sent) {
      log()->info(
          "Injected reply task after approval response phase=approval.task_injected "
          "approval_id={} conversation_id={}",
          record.id, conversation);
    } else {
      log()->warn("Failed to inject reply task for approval response approval_id={} error={}",
                  record.id, sent.error());
    }
  }
  const bool turn_alive =
      account.active_cancel_tokens && account.active_cancel_tokens->get(conversation).has_value();
  if (!main_chat) return;
  if (woke || turn_alive) {
    log()->info(
        "跳过 chat 兜底唤醒(原轮自会恢复) phase=approval.chat_resume_skipped approval_id={} "
        "conversation_id={} woke={} original_turn_alive={}",
        record.id, conversation, woke, turn_alive);
    return;
  }
  runtime::spawn(ex, resume_chat(state, conversation, record.id, std::move(text)),
                 "approval chat resumption");
}

}  // namespace

bool is_approved_response(std::string_view text) {
  const auto t = agent::trim_space(text);
  if (t.empty()) return false;
  if (contains_any(t, {"拒绝", "不通过", "不创建"})) return false;
  const auto lower = ascii_lower(t);
  if (lower == "reject") return false;
  if (contains_any(t, {"通过", "同意", "创建"})) return true;
  return lower == "approve";
}

std::string reply_text(std::string_view approval_id, std::string_view title,
                       std::string_view response) {
  return fmt::format(
      "[系统事件] approval_resolved\napproval_id: {}\ntitle: {}\nuser_response: {}\n\n"
      "按你常驻的 Tool-Result Truth 规则继续被该审批阻塞的任务。完整审批信息可 "
      "approval_ops.check_approval(approval_id=\"{}\")。",
      approval_id, title, db::first_chars(response, kReplyResponseChars), approval_id);
}

std::optional<std::string> remember_approval(db::Connection& conn, std::string_view approval_id,
                                             std::string_view identity,
                                             std::string_view scope_text) {
  const auto scope = grants::parse_scope(scope_text);
  if (!scope) return fmt::format("未知的授权作用域 `{}`", scope_text);
  std::optional<db::approval_scopes::ApprovalScope> side;
  try {
    side = db::approval_scopes::get(conn, approval_id);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!side) return fmt::format("审批 {} 没有归属记录,无法建授权", approval_id);
  if (!side->subject) return std::nullopt;

  std::optional<std::string> scope_id;
  switch (*scope) {
    case grants::GrantScope::Task:
      if (!side->task_id) return "该审批不属于任何执行单元,无法建任务级授权";
      scope_id = side->task_id;
      break;
    case grants::GrantScope::Conversation:
      if (!side->scope_conversation_id) return "该审批无归属会话,无法建会话级授权";
      scope_id = side->scope_conversation_id;
      break;
    case grants::GrantScope::Project:
      return "项目级授权请在设置页创建(卡片上下文拿不到项目归属)";
    case grants::GrantScope::Agent:
      if (!side->origin_agent_name) return "该审批无发起方 agent,无法建 agent 级授权";
      scope_id = side->origin_agent_name;
      break;
    case grants::GrantScope::Identity:
      break;
  }
  try {
    grants::create(conn, "agr_" + util::uuid_v4(), identity, *scope, scope_id, *side->subject,
                   std::nullopt, std::string(approval_id), std::nullopt);
  } catch (const std::exception& e) {
    return e.what();
  }
  log()->info("已建授权记忆 phase=approval.remembered approval_id={} scope={} subject={}",
              approval_id, grants::scope_name(*scope), *side->subject);
  return std::nullopt;
}

boost::asio::awaitable<Reply> respond_approval(Call& call) {
  const std::string id(call.param("id").value_or(""));
  auto body = read_json_body<RespondRequest>(call);
  if (!body) co_return body.error();
  const auto identity = require_identity(call.state);
  const std::string& response = body->response;
  if (agent::trim_space(response).empty()) throw AppError::bad_request("Response cannot be empty");

  const auto account = call.state.require_account();
  // Held from the first read to the end of the request, except while a blueprint
  // workflow runs, which takes connections of its own.
  std::optional<db::PooledConnection> conn;
  Answered done = co_await runtime::blocking([&] {
    conn.emplace(account.dbs.business.get());
    auto& c = **conn;
    auto found = requests::get_by_id(c, id);
    if (!found || found->identity_id != identity) throw detail::not_found(id);
    // The guarded update decides every race: only one answer or cancel changes the row.
    if (!requests::respond(c, id, response)) throw detail::not_pending();
    if (body->remember_scope && remembers(response)) {
      if (auto failed = remember_approval(c, id, identity, *body->remember_scope)) {
        log()->warn("建授权记忆失败,本次批准仍然生效 approval_id={} error={}", id, *failed);
      }
    }
    Answered out;
    out.record = requests::get_by_id(c, id);
    if (!out.record) return out;
    out.pending = requests::count_pending(c, out.record->identity_id);
    const auto& kind = out.record->kind;
    const bool blueprint = kind && (*kind == kBlueprint || *kind == kBlueprintUpdate);
    if (out.record->conversation_id && !blueprint) {
      out.main_chat = db::conversations::is_ai_chat_conversation(c, *out.record->conversation_id);
    }
    return out;
  });
  const bj::object ok{{"ok", true}};
  if (!done.record) co_return json_reply(ok);
  const auto& record = *done.record;

  WsApprovalHub hub(call.state.hub);
  hub.approval_response_received(id, record.agent_id, record.conversation_id);
  hub.approval_count_changed(done.pending);

  bool woke = false;
  if (account.approval_waiters) {
    woke = account.approval_waiters->fire_waiter(
        id, agent::tools::approval::ApprovalWakeup{"resolved", response});
  }
  if (woke) {
    log()->info(
        "Woke wait_approval consumer from HTTP /respond phase=approval.waiter_fired "
        "approval_id={}",
        id);
  }

  if (record.kind == kBlueprint || record.kind == kBlueprintUpdate) {
    conn.reset();
    const auto& workflow = record.kind == kBlueprint ? call.state.blueprint_workflow
                                                     : call.state.blueprint_update_workflow;
    if (workflow) {
      auto op = workflow(record, response);
      co_await std::move(op);
    } else {
      log()->warn("No workflow for approval kind {} approval_id={}", *record.kind, id);
    }
    co_return json_reply(ok);
  }
  if (record.conversation_id) {
    const auto ex = co_await boost::asio::this_coro::executor;
    carry_to_conversation(call.state, account, record, response, woke, done.main_chat, ex);
  }
  co_return json_reply(ok);
}

}  // namespace nolva::api::approvals
