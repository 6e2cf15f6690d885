#include "agent/definitions/blueprint.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "agent/definitions/text_rules.hpp"
#include "agent/tools/whitelist.hpp"
#include "util/text.hpp"

namespace nolva::agent::blueprint {

namespace {

bool slug_valid(std::string_view s) {
  if (s.size() < 2 || s.size() > 32) return false;
  const auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!ok_first(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return ok_first(c) || (c >= '0' && c <= '9'); });
}

std::string normalize_slug(std::string_view slug) {
  std::string s = text::ascii_lower(text::trim(slug));
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

}  // namespace

std::string tool_basename(std::string_view tool) {
  return std::string(text::trim(tools::parse_whitelist_entry(tool).tool));
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

std::vector<std::string> trimmed_all(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(text::trim(s));
  return out;
}

void check_tools(const std::vector<std::string>& tools, const KnownTools* known,
                 std::string_view forbidden_reason, std::vector<std::string>& out) {
  if (tools.empty()) {
    out.push_back("tools 不能为空（至少 1 个工具）");
    return;
  }
  if (std::find(tools.begin(), tools.end(), "*") != tools.end()) {
    out.push_back("tools 不允许使用通配符 '*'（必须显式列出工具名以便用户审批）");
  }
  for (const auto& tool : tools) {
    const std::string base = tool_basename(tool);
    if (std::find(kForbiddenTools.begin(), kForbiddenTools.end(), base) != kForbiddenTools.end()) {
      out.push_back(fmt::format("tool '{}' 在禁用名单内（{}）：{}", tool,
                                quoted_list(kForbiddenTools), forbidden_reason));
    }
    if (known != nullptr && !known->contains(base)) {
      out.push_back(fmt::format("tool '{}' 不在当前主助手的可用工具列表内（请确认拼写）", tool));
    }
  }
}

void check_task_types(const std::vector<std::string>& task_types, std::string_view rpc_message,
                      std::string_view whitelist_reason, std::vector<std::string>& out) {
  for (const auto& t : task_types) {
    // Tested as given: a leading blank makes "internal." not match.
    if (t.starts_with("rpc.")) {
      out.emplace_back(rpc_message);
    } else if (!t.starts_with("internal.")) {
      out.push_back(fmt::format("task_type '{}' 前缀不在白名单 {} 内（{}）", t, R"(["internal."])",
                                whitelist_reason));
    }
  }
}

void check_length(std::string_view key, std::string_view value, std::size_t lo, std::size_t hi,
                  std::vector<std::string>& out) {
  const std::size_t n = util::char_count(text::trim(value));
  if (n < lo || n > hi)
    out.push_back(fmt::format("{} 长度 {} 不在 [{}, {}] 字符范围内", key, n, lo, hi));
}

void check_range(std::string_view key, std::uint64_t value, std::uint64_t lo, std::uint64_t hi,
                 std::vector<std::string>& out) {
  if (value >= lo && value <= hi) return;
  out.push_back(fmt::format("{} = {} 超出范围 [{}, {}]", key, value, lo, hi));
}

std::expected<BlueprintSpec::Validated, std::vector<std::string>> BlueprintSpec::validate(
    std::string_view identity_id, const KnownTools* known) const {
  std::vector<std::string> errors;
  if (kind == BlueprintKind::OneShot) {
    errors.push_back(
        "kind = task 不被 wizard 支持：DispatchTask 类型是单次脚本，wizard "
        "创建路径下没有可执行的初始 "
        "instruction，spawn 后立即结束且不订阅 rpc.<id>，dispatch 不到。请改用 `kind: "
        "resident`（事件驱动 / 接 RPC 后跑完返回，别名 reactive 也接受）；想要『一次性』语义请加 "
        "`ephemeral: true`（不持久化、重启即消失，跟 kind 正交）。");
  }
  const std::string norm_slug = normalize_slug(slug);
  if (!slug_valid(norm_slug)) {
    errors.push_back(fmt::format(
        "slug '{}' 不合法：必须是 2-32 个字符，仅允许小写字母/数字/下划线，不能以数字开头", slug));
  }
  check_length("name", name, 2, 50, errors);
  check_length("system_prompt", system_prompt, kPromptMinChars, kPromptMaxChars, errors);
  if (description && util::char_count(*description) > 500) {
    errors.push_back(fmt::format("description 过长：{} > {}", util::char_count(*description), 500));
  }
  check_tools(tools, known, "防止嵌套 spawn / 自批准等失控行为", errors);
  check_task_types(task_types, "task_types 不要写 rpc.* —— 系统会按 agent_id 自动注入 rpc.<id>",
                   "业务事件需要管理员通过 JSON 文件配置", errors);
  if (runtime.max_turns) {
    check_range("runtime.max_turns", *runtime.max_turns, 1, kMaxTurnsLimit, errors);
  }
  if (runtime.timeout_ms) {
    check_range("runtime.timeout_ms", *runtime.timeout_ms, kTimeoutMinMs, kTimeoutMaxMs, errors);
  }
  if (runtime.poll_interval_secs) {
    if (kind == BlueprintKind::Resident) {
      check_range("runtime.poll_interval_secs", *runtime.poll_interval_secs, kPollMinSecs,
                  kPollMaxSecs, errors);
    } else {
      errors.push_back("runtime.poll_interval_secs 仅 Resident 类型可用");
    }
  }
  check_range("rpc_max_concurrent", rpc_max_concurrent, 1, 5, errors);
  if (text::is_blank(identity_id)) errors.push_back("identity_id 缺失（内部错误）");
  if (!errors.empty()) return std::unexpected(std::move(errors));

  Validated v{*this, {}};
  v.spec.slug = norm_slug;
  v.spec.name = std::string(text::trim(name));
  v.spec.system_prompt = std::string(text::trim(system_prompt));
  if (description) v.spec.description = std::string(text::trim(*description));
  v.spec.tools = trimmed_all(tools);
  v.spec.task_types = trimmed_all(task_types);
  const std::string prefix = text::first_chars(identity_id, 8);  // may be shorter
  v.agent_id = "wizard_" + prefix + "_" + norm_slug;
  return v;
}

std::string BlueprintSpec::render_preview(std::string_view agent_id) const {
  std::string out = fmt::format("## 创建 SubAgent：{}\n\n", name);
  out += fmt::format("- **agent_id**: `{}`\n", agent_id);
  out += fmt::format("- **类型**: {}\n", kind == BlueprintKind::Resident
                                             ? "Resident（常驻 worker 池：事件订阅 + RPC dispatch）"
                                             : "OneShot（一次性）");
  out += fmt::format("- **模型角色**: {}\n", llm::instance::settings_key(model_role));
  out += fmt::format("- **持久化**: {}\n",
                     ephemeral ? "否（一次性，重启消失）" : "是（写入 <data_dir>/agents/）");
  if (description) out += fmt::format("- **简介**: {}\n", *description);
  out += fmt::format("- **工具**: {}\n", fmt::join(tools, ", "));
  if (!task_types.empty()) {
    out += fmt::format("- **业务订阅**: {}（外加自动注入的 `rpc.{}`）\n",
                       fmt::join(task_types, ", "), agent_id);
  } else {
    out += fmt::format("- **业务订阅**: 无（仅 RPC 入口 `rpc.{}`）\n", agent_id);
  }
  out += fmt::format("- **RPC 并发上限**: {}\n", rpc_max_concurrent);
  out += fmt::format("- **运行时**: max_turns={}, timeout_ms={}\n", runtime.max_turns.value_or(15),
                     runtime.timeout_ms.value_or(180000));
  out += "\n### System Prompt\n\n```text\n";
  out += system_prompt;
  out += "\n```\n";
  return out;
}

definition::AgentDefinition BlueprintSpec::to_agent_definition(std::string_view agent_id) const {
  definition::AgentDefinition d;
  d.id = std::string(agent_id);
  d.version = 1;
  d.name = name;
  d.description = description;
  d.kind = kind == BlueprintKind::Resident ? definition::AgentKind::Resident
                                           : definition::AgentKind::OneShot;
  d.system = definition::SystemPromptSpec::inline_text(system_prompt);
  d.model.role = model_role;
  d.tools = tools;
  for (const auto& t : task_types) d.subscriptions.push_back(DispatchSubscription::for_type(t));
  d.rpc.enabled = true;
  d.rpc.max_concurrent = rpc_max_concurrent;
  d.runtime.max_turns = runtime.max_turns.value_or(15);
  d.runtime.timeout_ms = runtime.timeout_ms.value_or(180000);
  d.runtime.auto_restart = kind == BlueprintKind::Resident;
  d.runtime.poll_interval_secs = runtime.poll_interval_secs;
  d.runtime.worker_count = 1;
  d.runtime.slot_capacity = 5;
  d.runtime.dispatch_mode = "task";
  d.runtime.approve_writes = false;
  d.metadata.emplace("created_by", "subagent_blueprint_wizard");
  d.metadata.emplace("ephemeral", ephemeral);
  return d;
}

}  // namespace nolva::agent::blueprint
