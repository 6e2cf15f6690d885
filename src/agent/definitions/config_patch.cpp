#include "agent/definitions/config_patch.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "agent/definitions/text_rules.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::agent::blueprint::patch {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string joined_or_none(const std::vector<std::string>& list) {
  return list.empty() ? std::string("（无）") : fmt::format("`{}`", fmt::join(list, "`, `"));
}

}  // namespace

std::expected<SubagentConfigPatch, std::vector<std::string>> SubagentConfigPatch::validate(
    SubAgentType target, const KnownTools* known) const {
  std::vector<std::string> errors;
  const bool touches_definition = system_prompt || tools || task_types;
  if (touches_definition) {
    if (system_prompt) {
      check_length("system_prompt", *system_prompt, kPromptMinChars, kPromptMaxChars, errors);
    }
    if (tools) check_tools(*tools, known, "防止嵌套 spawn / 自批准 / 自改配置", errors);
    if (task_types) {
      check_task_types(*task_types, "task_types 不要写 rpc.* —— 系统按 agent_id 自动维护 rpc.<id>",
                       "业务事件需管理员通过 JSON 配置", errors);
    }
  }
  if (!touches_definition && !(runtime && runtime->sets_any())) {
    errors.push_back("patch 至少要修改一个字段");
  }
  if (runtime) {
    if (runtime->max_turns) {
      check_range("runtime.max_turns", *runtime->max_turns, 1, kMaxTurnsLimit, errors);
    }
    if (runtime->timeout_ms) {
      check_range("runtime.timeout_ms", *runtime->timeout_ms, kTimeoutMinMs, kTimeoutMaxMs, errors);
    }
    if (runtime->poll_interval_secs) {
      if (target == SubAgentType::Resident) {
        check_range("runtime.poll_interval_secs", *runtime->poll_interval_secs, kPollMinSecs,
                    kPollMaxSecs, errors);
      } else {
        errors.push_back(fmt::format("runtime.poll_interval_secs 仅 Resident 类型可设，当前是 {}",
                                     to_text(target)));
      }
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  SubagentConfigPatch out = *this;
  if (out.system_prompt) out.system_prompt = std::string(text::trim(*out.system_prompt));
  if (out.tools) out.tools = trimmed_all(*out.tools);
  if (out.task_types) out.task_types = trimmed_all(*out.task_types);
  return out;
}

std::string SubagentConfigPatch::render_preview(std::string_view agent_id,
                                                const SubAgentEntry& current) const {
  std::string out = fmt::format("## 修改 SubAgent：{}\n\n- **agent_id**: `{}`\n- **类型**: {}\n\n",
                                current.name, agent_id, to_text(current.type));
  out += "### 改动内容\n\n";
  if (system_prompt) {
    out += "**system_prompt**（替换全文）：\n\n```text\n";
    out += *system_prompt;
    out += "\n```\n\n";
  }
  if (tools) {
    out += fmt::format("**tools**：当前 {} 个 → 新 {} 个\n", current.tools.size(), tools->size());
    std::vector<std::string> added;
    std::vector<std::string> removed;
    for (const auto& t : *tools) {
      if (!contains(current.tools, t)) added.push_back(t);
    }
    for (const auto& t : current.tools) {
      if (!contains(*tools, t)) removed.push_back(t);
    }
    if (!added.empty()) out += fmt::format("- 新增：`{}`\n", fmt::join(added, "`, `"));
    if (!removed.empty()) out += fmt::format("- 移除：`{}`\n", fmt::join(removed, "`, `"));
    out += "\n";
  }
  if (task_types) {
    std::vector<std::string> old;
    for (const auto& sub : current.dispatch_subscriptions) {
      for (const auto& t : sub.task_types) {
        if (!t.starts_with("rpc.")) old.push_back(t);
      }
    }
    out += fmt::format("**task_types**（业务订阅，rpc.<id> 不变）：\n- 旧：{}\n- 新：{}\n\n",
                       joined_or_none(old), joined_or_none(*task_types));
  }
  if (runtime) {
    out += "**runtime**：\n";
    if (runtime->max_turns) {
      out += fmt::format("- max_turns: {} → {}\n", current.config.max_turns, *runtime->max_turns);
    }
    if (runtime->timeout_ms) {
      out +=
          fmt::format("- timeout_ms: {} → {}\n", current.config.timeout_ms, *runtime->timeout_ms);
    }
    if (runtime->poll_interval_secs) {
      const auto& cur = current.config.poll_interval_secs;
      out += fmt::format("- poll_interval_secs: {} → {}\n",
                         cur ? std::to_string(*cur) : std::string("(none)"),
                         *runtime->poll_interval_secs);
    }
  }
  return out;
}

ApplyOutcome apply_patch_to_entry(SubAgentEntry& entry, const SubagentConfigPatch& patch) {
  ApplyOutcome o;
  if (patch.system_prompt && *patch.system_prompt != entry.system_prompt) {
    entry.system_prompt = *patch.system_prompt;
    o.system_prompt = true;
  }
  if (patch.tools && *patch.tools != entry.tools) {
    entry.tools = *patch.tools;
    o.tools = true;
  }
  if (patch.task_types) {
    const std::string rpc_type = "rpc." + entry.id;
    const auto rpc_it = std::find_if(
        entry.dispatch_subscriptions.begin(), entry.dispatch_subscriptions.end(),
        [&](const DispatchSubscription& s) { return contains(s.task_types, rpc_type); });
    std::vector<DispatchSubscription> next;
    for (const auto& t : *patch.task_types) next.push_back(DispatchSubscription::for_type(t));
    if (rpc_it != entry.dispatch_subscriptions.end()) {
      next.push_back(*rpc_it);
    } else {
      DispatchSubscription rpc = DispatchSubscription::for_type(rpc_type);
      rpc.max_concurrent = 1;
      rpc.routing_strategy = RoutingStrategy::Exclusive;
      next.push_back(std::move(rpc));
    }
    if (next != entry.dispatch_subscriptions) {
      entry.dispatch_subscriptions = std::move(next);
      o.task_types = true;
    }
  }
  if (patch.runtime) {
    auto& cfg = entry.config;
    const auto& rt = *patch.runtime;
    if (rt.max_turns && *rt.max_turns != cfg.max_turns) {
      cfg.max_turns = *rt.max_turns;
      o.runtime = true;
    }
    if (rt.timeout_ms && *rt.timeout_ms != cfg.timeout_ms) {
      cfg.timeout_ms = *rt.timeout_ms;
      o.runtime = true;
    }
    if (rt.poll_interval_secs && cfg.poll_interval_secs != rt.poll_interval_secs) {
      cfg.poll_interval_secs = rt.poll_interval_secs;
      o.runtime = true;
    }
  }
  if (o.any()) entry.updated_at = util::rfc3339_utc(util::now_ms());
  return o;
}

}  // namespace nolva::agent::blueprint::patch
