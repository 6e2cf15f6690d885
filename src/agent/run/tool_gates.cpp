// The checks a tool call passes before it runs, one function per gate.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "agent/run/tool_dispatch.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"

namespace nolva::agent::runner {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("agent::runner::tool_dispatch"); }

constexpr std::string_view kTruncationTool = "__truncation_error__";
// Usable without a whitelist entry unless the run restricts its tools.
constexpr std::string_view kExemptTools[] = {"mcp_ops", "mcp_call", "skill_ops"};
// Precedence of risk flag bits when choosing the operation the approval asks about.
constexpr int kPrimaryBitOrder[] = {5, 3, 2, 1, 6, 4, 0};

const types::ApprovalPolicy& fail_closed_policy() {
  static const types::ApprovalPolicy p{types::TrustLevel::Restricted, {}, {}, std::nullopt};
  return p;
}

std::vector<std::string> operations_of(const bj::value& args) {
  std::vector<std::string> ops;
  const auto* o = args.if_object();
  const auto* items = o ? o->if_contains("items") : nullptr;
  if (!items || !items->is_array()) return ops;
  for (const auto& item : items->get_array()) {
    const auto* io = item.if_object();
    const auto* type = io ? io->if_contains("type") : nullptr;
    if (type && type->is_string()) ops.emplace_back(type->get_string());
  }
  return ops;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

RiskProfile risk_profile(const tools::Tool& tool, const std::vector<std::string>& ops,
                         bool has_policy) {
  RiskProfile r;
  std::optional<std::string> spending, highest;
  for (const auto& op : ops) {
    if (!spending && tool.spends(op)) spending = op;
    if (!highest || tool.op_permission(op) >= tool.op_permission(*highest)) highest = op;
    const auto risk = tool.op_risk(op);
    r.flags |= risk.flags;
    r.level = std::max(r.level, risk.level);
  }
  if (ops.empty()) {
    r.spends = tool.spends(std::nullopt);
    const auto risk = tool.op_risk(std::nullopt);
    r.flags = risk.flags;
    r.level = risk.level;
  } else {
    r.spends = spending.has_value();
  }
  const auto base = spending ? spending : highest;
  r.permission = tool.op_permission(base);
  r.primary = base;
  if (has_policy && !ops.empty()) {
    r.primary = ops.front();
    for (int bit : kPrimaryBitOrder) {
      const auto it = std::ranges::find_if(
          ops, [&](const std::string& op) { return (tool.op_risk(op).flags & (1u << bit)) != 0; });
      if (it != ops.end()) {
        r.primary = *it;
        break;
      }
    }
  }
  return r;
}

GateVerdict go_on() { return std::nullopt; }

GateVerdict rejected(std::string text, bool show_checked_args = false) {
  return GateRejection{std::move(text), show_checked_args};
}

// The stream cut the call's arguments off; the payload says what to fix.
boost::asio::awaitable<GateVerdict> truncated_call(GateCall& c, const ToolDispatch&) {
  if (c.call().name != kTruncationTool) co_return go_on();
  std::string args_json = "{}";
  try {
    args_json = util::json::dump(c.call().arguments);
  } catch (...) {
  }
  co_return rejected(
      "工具调用被截断 — 上一次的 tool_call 参数被模型的 max_tokens / 流式层截断了, "
      "无法解析. 下面 payload 里有目标工具、失败原因、修复建议. 不要原样重试 — "
      "先把参数改短.\n\n" +
      args_json);
}

boost::asio::awaitable<GateVerdict> unknown_tool(GateCall& c, const ToolDispatch&) {
  if (c.tool()) co_return go_on();
  co_return rejected(unknown_tool_text(c.call().name));
}

boost::asio::awaitable<GateVerdict> tool_not_whitelisted(GateCall& c, const ToolDispatch& d) {
  if (!d.state.tools.whitelist || c.whitelist_entry()) co_return go_on();
  const auto& name = c.call().name;
  const bool exempt =
      !d.config.restrict_tools && std::ranges::find(kExemptTools, name) != std::end(kExemptTools);
  if (exempt) co_return go_on();
  log()->warn("tool blocked by whitelist tool={}", name);
  co_return rejected(fmt::format("Error: tool \"{}\" is not enabled for this agent", name));
}

boost::asio::awaitable<GateVerdict> above_sandbox_permission(GateCall& c, const ToolDispatch& d) {
  if (!d.config.max_permission || c.risk().permission <= *d.config.max_permission) {
    co_return go_on();
  }
  log()->warn("tool blocked by sandbox tool={}", c.call().name);
  co_return rejected(
      fmt::format("Error: tool \"{}\" may not change anything in this run", c.call().name));
}

// The pre-tool hooks decide (the approval hook among them). Without hooks nothing can ask
// for approval, so a call that spends is refused.
boost::asio::awaitable<GateVerdict> pre_tool_hooks(GateCall& c, const ToolDispatch& d) {
  const auto& runner = d.runner;
  const auto& ctx = d.ctx;
  const auto& config = d.config;
  const auto& risk = c.risk();
  if (!runner.hooks || !runner.hook_services) {
    if (!risk.spends) co_return go_on();
    co_return rejected(
        fmt::format("Error: tool \"{}\" 涉及消费，但审批系统未就位，已拒绝执行", c.call().name));
  }
  hooks::PreToolContext hctx{
      .operation = risk.primary,
      .agent_def_id = ctx.meta_string("agent_def_id"),
      .project_id = ctx.meta_string("project_id"),
      .origin_conversation_id = ctx.meta_string("origin_conversation_id"),
      .dispatch_id = ctx.meta_string("dispatch_id"),
      .tool_name = c.call().name,
      .identity_id = ctx.identity_id,
      .conversation_id = ctx.conversation_id.empty()
                             ? std::nullopt
                             : std::optional<std::string>(ctx.conversation_id),
      .agent_id = ctx.meta_string("agent_id").value_or("main"),
      .cancel = d.cancel,
      .params = c.args(),
      .approval_policy = config.policy ? config.policy->inner : fail_closed_policy(),
      .approval_mode = config.policy ? config.policy->mode : std::nullopt,
      .risk_flags = risk.flags,
      .risk_level = risk.level,
      .spends = risk.spends,
      .unattended = ctx.meta_true("is_unattended"),
      .services = *runner.hook_services,
  };
  const auto outcome = co_await runner.hooks->fire_pre_tool(hctx);
  if (outcome.kind != hooks::HookOutcome::Kind::Abort) co_return go_on();
  co_return rejected(outcome.text);
}

boost::asio::awaitable<GateVerdict> operation_not_whitelisted(GateCall& c, const ToolDispatch&) {
  const WhitelistItem* entry = c.whitelist_entry();
  if (!entry || !entry->ops) co_return go_on();
  std::vector<std::string> denied;
  for (const auto& op : c.ops()) {
    if (std::ranges::find(*entry->ops, op) == entry->ops->end()) denied.push_back(op);
  }
  if (denied.empty()) co_return go_on();
  log()->warn("sub-operation blocked by whitelist tool={} denied_ops={} allowed_ops={}",
              c.call().name, quoted_list(denied), quoted_list(*entry->ops));
  co_return rejected(fmt::format("Error: operation(s) {} not allowed for tool \"{}\". Allowed: {}",
                                 quoted_list(denied), c.call().name, quoted_list(*entry->ops)),
                     /*show_checked_args=*/true);
}

constexpr std::array<ToolGate, 6> kDefaultGates = {
    truncated_call,           unknown_tool,   tool_not_whitelisted,
    above_sandbox_permission, pre_tool_hooks, operation_not_whitelisted,
};

}  // namespace

std::string unknown_tool_text(std::string_view name) {
  return fmt::format("Error: unknown tool {}", name);
}

std::span<const ToolGate> default_tool_gates() { return kDefaultGates; }

GateCall::GateCall(const ToolCall& call, std::shared_ptr<tools::Tool> tool,
                   const RunnerConfig& config, const PreparedTools& tools)
    : call_(call), tool_(std::move(tool)), config_(config) {
  if (tools.whitelist) {
    const auto it = std::ranges::find_if(
        *tools.whitelist, [&](const WhitelistItem& w) { return w.tool == call.name; });
    if (it != tools.whitelist->end()) entry_ = &*it;
  }
}

void GateCall::prepare() {
  if (prepared_) return;
  if (!tool_) throw std::logic_error("tool call checked before its tool was found");
  prepared_ = true;
  args_ = call_.arguments;
  auto_unwrap_stringified_args(args_, call_.name);
  ops_ = operations_of(args_);
  risk_ = risk_profile(*tool_, ops_, config_.policy.has_value());
}

const bj::value& GateCall::args() {
  prepare();
  return args_;
}

const std::vector<std::string>& GateCall::ops() {
  prepare();
  return ops_;
}

const RiskProfile& GateCall::risk() {
  prepare();
  return risk_;
}

bj::value GateCall::take_args() {
  prepare();
  return std::move(args_);
}

}  // namespace nolva::agent::runner
