#include "agent/hooks/tool_approval.hpp"

#include <boost/json.hpp>
#include <variant>

#include "agent/permissions.hpp"
#include "agent/text.hpp"
#include "agent/tools/approval/requests.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace nolva::agent::hooks {

namespace bj = boost::json;
namespace approval = tools::approval;

namespace {

auto log() { return logging::get("agent::hooks::tool_approval"); }

constexpr std::string_view kUnattendedText =
    "工具 `{}{}` "
    "需要人工审批,但当前是无人值守执行(定时/系统触发),已**跳过本次执行**(未产生任何副作用:未写入/"
    "未下单/未扣费)。请如实告知此步骤因需审批被跳过、给出 partial "
    "结果,**严禁**谎称已完成,"
    "也不要改用只读工具外的其它方式偷偷重试同一操作。如需该操作在无人值守时自动执行,"
    "请让用户把此工具加入预授权白名单(auto_approve)。";
constexpr std::string_view kNoInfrastructureText =
    "工具 `{}` 需要审批，但审批基础设施未注入（db/ws/waiters），已拒绝执行";
constexpr std::string_view kCreateFailedText = "建审批请求失败: {}";
constexpr std::string_view kRefusedText =
    "用户拒绝执行 `{}`：{}。该操作**未执行**、未产生任何副作用（未写入 / 未下单 / 未建 invocation "
    "/ 未扣费）。请如实告知用户此操作已取消，严禁谎称已下单 / 已完成 / 已提交 / "
    "已联系，也不要擅自改用其它工具或换个措辞把同一操作偷偷重试。";
constexpr std::string_view kTimeoutText =
    "工具 `{}` "
    "审批超时未响应，已跳过本次执行（审批仍待处理）。该操作**未执行**"
    "，请如实告知用户，勿谎称已完成。";
constexpr std::string_view kCancelledText = "用户取消了本轮，审批中止";
constexpr std::string_view kSupersededText = "审批等待被新的 waiter 替代";
constexpr std::string_view kTitle = "{}{} 调用审批";
constexpr std::string_view kQuestionSpending = "是否允许 `{}{}` 执行？（将消耗 credit）";
constexpr std::string_view kQuestion = "是否允许 `{}{}` 执行？";
constexpr std::string_view kGrantReadFailed = "读取授权记忆失败,按无授权处理";
constexpr std::string_view kItemHeading = "**操作 {}** · `{}`\n";
constexpr std::string_view kCodeBody = "\n```js\n{}\n```\n";
constexpr std::string_view kSelectorBody = "选择器：`{}`";
constexpr std::string_view kValueBody = "　值：`{}`";
constexpr std::string_view kUrlBody = "URL：{}\n";

const bj::string* string_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

// The grant subjects that apply to this call; empty without a mode or a pool, and on
// any failure (which can only lead to more approval requests, never fewer).
boost::asio::awaitable<std::vector<std::string>> applicable_grants(const PreToolContext& ctx) {
  if (!ctx.approval_mode || !ctx.services.business_pool) co_return std::vector<std::string>{};
  db::DbPool pool = *ctx.services.business_pool;
  db::approval_grants::GrantContext grant_ctx{ctx.dispatch_id, ctx.conversation_id, ctx.project_id,
                                              ctx.agent_def_id};
  try {
    co_return co_await runtime::blocking([&] {
      auto conn = pool.get();
      return db::approval_grants::applicable_subjects(*conn, ctx.identity_id, grant_ctx);
    });
  } catch (const std::exception& e) {
    log()->warn("{} error={}", kGrantReadFailed, e.what());
  }
  co_return std::vector<std::string>{};
}

}  // namespace

std::string render_approval_context(const bj::value& params) {
  const auto* obj = params.if_object();
  const bj::value* items = obj != nullptr ? obj->if_contains("items") : nullptr;
  if (items == nullptr || !items->is_array() || items->get_array().empty()) {
    std::string out;
    util::json::dump_pretty_to(out, params);
    return out;
  }
  std::string out;
  std::size_t n = 0;
  for (const auto& element : items->get_array()) {
    if (n > 0) out += "\n";
    ++n;
    const auto* el = element.if_object();
    std::string op = "?";
    if (el != nullptr) {
      const bj::value* chosen =
          el->contains("type") ? el->if_contains("type") : el->if_contains("op");
      if (chosen != nullptr && chosen->is_string()) op = std::string(chosen->get_string());
    }
    out += fill_placeholders(kItemHeading, {std::to_string(n), op});
    const bj::value* data = &element;
    if (el != nullptr) {
      if (const auto* d = el->if_contains("data")) data = d;
    }
    const auto* body = data->if_object();
    const bj::string* code = body ? string_member(*body, "code") : nullptr;
    const bj::string* selector = body ? string_member(*body, "selector") : nullptr;
    const bj::string* url = body ? string_member(*body, "url") : nullptr;
    if (code != nullptr) {
      out += fill_placeholders(kCodeBody, {trim_space(*code)});
    } else if (selector != nullptr) {
      out += fill_placeholders(kSelectorBody, {*selector});
      if (const bj::string* value = string_member(*body, "value")) {
        out += fill_placeholders(kValueBody, {*value});
      }
      out += "\n";
    } else if (url != nullptr) {
      out += fill_placeholders(kUrlBody, {*url});
    } else {
      out += fill_placeholders("`{}`\n", {util::json::dump(*data)});
    }
  }
  return out;
}

bool answer_approves(std::string_view response) {
  std::string word(trim_space(response));
  for (auto& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word.starts_with("approve");
}

boost::asio::awaitable<HookOutcome> ToolApprovalHook::execute(const PreToolContext& ctx) {
  const auto grants = co_await applicable_grants(ctx);
  const permissions::CallFacts call{
      ctx.tool_name, ctx.operation,
      static_cast<types::ToolPermission>(std::min<std::uint8_t>(ctx.risk_level, 2)), ctx.risk_flags,
      ctx.spends};
  if (permissions::decide_with_mode(call, ctx.approval_policy, ctx.approval_mode, grants) ==
      permissions::Decision::Allow) {
    co_return HookOutcome::ok();
  }

  const std::string label = ctx.operation ? " · " + *ctx.operation : std::string();
  if (ctx.unattended) {
    co_return HookOutcome::abort(fill_placeholders(kUnattendedText, {ctx.tool_name, label}));
  }
  const HookServices& s = ctx.services;
  if (!s.hub || !s.business_pool || !s.approval_waiters) {
    co_return HookOutcome::abort(fill_placeholders(kNoInfrastructureText, {ctx.tool_name}));
  }

  approval::NewApproval request;
  request.identity_id = ctx.identity_id;
  request.agent_id = ctx.agent_id;
  request.conversation_id = ctx.conversation_id;
  request.title = fill_placeholders(kTitle, {ctx.tool_name, label});
  request.context = render_approval_context(ctx.params);
  // The call itself, so that a card can show exactly what will run beside the agent's words.
  request.payload = util::json::dump(bj::object{{"toolName", ctx.tool_name}, {"args", ctx.params}});
  request.question =
      fill_placeholders(ctx.spends ? kQuestionSpending : kQuestion, {ctx.tool_name, label});
  request.kind = ctx.spends ? "spending" : "tool_approval";
  request.dispatch_id = ctx.dispatch_id;
  request.target.scope_conversation_id =
      ctx.origin_conversation_id ? ctx.origin_conversation_id : ctx.conversation_id;
  request.target.origin_agent = ctx.agent_id;
  request.target.task = ctx.dispatch_id;
  request.target.subject = ctx.operation ? ctx.tool_name + ":" + *ctx.operation : ctx.tool_name;

  std::string id;
  std::string failure;
  try {
    id = co_await approval::create_approval_request(*s.business_pool, *s.hub, std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (id.empty()) co_return HookOutcome::abort(fill_placeholders(kCreateFailedText, {failure}));

  const approval::WaitOutcome result = co_await approval::wait_for_approval(
      id, kWaitMs, ctx.cancel, *s.business_pool, *s.approval_waiters);
  if (const auto* answered = std::get_if<approval::outcome::Answered>(&result)) {
    const std::string response = answered->wakeup.response.value_or("");
    if (answer_approves(response)) co_return HookOutcome::ok();
    co_return HookOutcome::abort(fill_placeholders(kRefusedText, {ctx.tool_name, response}));
  }
  if (std::holds_alternative<approval::outcome::TimedOut>(result)) {
    co_return HookOutcome::abort(fill_placeholders(kTimeoutText, {ctx.tool_name}));
  }
  if (std::holds_alternative<approval::outcome::Cancelled>(result)) {
    co_return HookOutcome::abort(std::string(kCancelledText));
  }
  co_return HookOutcome::abort(std::string(kSupersededText));
}

}  // namespace nolva::agent::hooks
