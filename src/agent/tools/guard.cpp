#include "agent/tools/guard.hpp"

#include "agent/text.hpp"

namespace nolva::agent::tools::guard {

namespace {

constexpr std::string_view kBlockWithPreset =
    "❌ 角色边界限制：Main AI 不能直接调用对外执行类 act"
    "ion `{}`（{}）。\n\n请按以下流程改用 SubAgent 执行（你是"
    "调度员，不是工人）：\n\n1. 先 `subagent_ops.list` 看是否"
    "已有合适 SubAgent\n2. 没有就 `subagent_ops.spawn { \"preset\": \""
    "{}\" }`（一键起 builtin）\n   或 `subagent_blueprint.propose` 让"
    "主人在通知中心审批一个自定义的\n3. 拿到 agent_id 后 "
    "`subagent_ops.dispatch { \"task_type\": \"rpc.<agent_id>\", \"data\": "
    "{...}, \"wait\": true }` 派任务\n4. 拿到 dispatch 结果后向主"
    "人转述\n\n如果主人在原话里明示『让你直接发』，请"
    "告诉主人『按规范该走 SubAgent，下次我会先把对应助手"
    "起来』，并仍然走 SubAgent 路径——不以『急用』为由"
    "跳过角色边界。";

constexpr std::string_view kBlockWithoutPreset =
    "❌ 角色边界限制：Main AI 不能直接调用对外执行类 act"
    "ion `{}`（{}）。\n\n当前 builtin SubAgent 池里**没有现成 pr"
    "eset** 覆盖这类业务（旧平台业务 preset 已下线）。请走"
    " `subagent_blueprint.propose` 起一个自定义 SubAgent：\n\n1. 先"
    "和主人确认需求（kind / tools / 触发条件 / 决策规则 / 审"
    "批门槛）\n2. `subagent_blueprint.propose {...}` 提交设计稿\n3"
    ". 主人在通知中心审批通过后会拿到 `agent_id`\n4. `subage"
    "nt_ops.dispatch { \"task_type\": \"rpc.<agent_id>\", \"data\": {...}, \""
    "wait\": true }` 派任务\n\n详见 `skill_ops.read({skill_id: \"subag"
    "ent-design\"})`。如果是一次性的简单网页操作（点 / 填 "
    "/ 提交），也可以考虑用 builtin `browser_worker` `intent:\"in"
    "teract\"` 跑——但**业务流转**（订单 / 商品 / 评价 / 需"
    "求）务必走 propose。\n\n不以『急用』为由跳过这一层。";

constexpr std::string_view kRequireWithPreset =
    "❌ 角色边界限制：Main AI 不能直接调用对外执行类 act"
    "ion `{}`（{}）。\n请改走 SubAgent：1) `subagent_ops.list` 查 →"
    " 2) 没有就 `subagent_ops.spawn{preset:\"{}\"}` 一键起 builtin →"
    " 3) `subagent_ops.dispatch{task_type:\"rpc.<agent_id>\", data:{...}, w"
    "ait:true}` 派任务并等结果。\n禁止以\"急用\"为由跳过这"
    "一层。";

constexpr std::string_view kRequireWithoutPreset =
    "❌ 角色边界限制：Main AI 不能直接调用对外执行类 act"
    "ion `{}`（{}）。\n当前 builtin 池里没有现成 preset 覆盖这"
    "类业务（旧平台 preset 已下线），请走 `subagent_blueprint"
    ".propose` 起自定义 SubAgent，主人审批后再 dispatch。\n如果"
    "只是一次性简单网页操作，也可以用 builtin `browser_work"
    "er` `intent:\"interact\"`。详见 subagent-design skill。";
bool is_main(const types::AgentContext& ctx) { return ctx.meta_true("is_main_agent"); }

std::string refusal(std::string_view with_preset, std::string_view without_preset,
                    std::string_view action, const std::optional<std::string>& preset,
                    std::string_view reason) {
  if (preset) return fill_placeholders(with_preset, {action, reason, *preset});
  return fill_placeholders(without_preset, {action, reason});
}

}  // namespace

std::optional<types::ToolResult> block_main_caller(const types::AgentContext& ctx,
                                                   std::string_view action,
                                                   const std::optional<std::string>& preset,
                                                   std::string_view reason) {
  if (!is_main(ctx)) return std::nullopt;
  return types::ToolResult::error_with_kind(
      types::ToolErrorKind::PermissionDenied,
      refusal(kBlockWithPreset, kBlockWithoutPreset, action, preset, reason));
}

std::optional<std::string> require_subagent_caller(const types::AgentContext& ctx,
                                                   std::string_view action,
                                                   const std::optional<std::string>& preset,
                                                   std::string_view reason) {
  if (!is_main(ctx)) return std::nullopt;
  return refusal(kRequireWithPreset, kRequireWithoutPreset, action, preset, reason);
}

}  // namespace nolva::agent::tools::guard

namespace nolva::agent::tools::query_utils {

QueryMatchMode from_str_opt(const std::optional<std::string_view>& text) {
  if (!text) return QueryMatchMode::All;
  std::string word(trim_space(*text));
  for (auto& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "or" || word == "any" ? QueryMatchMode::Any : QueryMatchMode::All;
}

std::string_view mode_name(QueryMatchMode m) { return m == QueryMatchMode::Any ? "any" : "all"; }

}  // namespace nolva::agent::tools::query_utils
