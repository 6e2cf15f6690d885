#include "agent/hooks/registry.hpp"

#include <fmt/format.h>

#include "agent/hooks/tool_approval.hpp"
#include "agent/text.hpp"
#include "log/logging.hpp"

namespace nolva::agent::hooks {

namespace {

auto log() { return logging::get("agent::hooks::registry"); }

template <class H>
void enter(std::unordered_map<std::string, std::shared_ptr<H>>& map, std::shared_ptr<H> hook,
           std::string_view kind) {
  std::string name = hook->name();
  log()->info("Registered hook hook={} kind={}", name, kind);
  map.insert_or_assign(std::move(name), std::move(hook));
}

template <class H>
bool select(const std::unordered_map<std::string, std::shared_ptr<H>>& map,
            const HookBinding& binding, std::vector<Selected<H>>& out) {
  const auto it = map.find(binding.name);
  if (it == map.end()) return false;
  out.push_back({it->second, &binding});
  return true;
}

constexpr std::string_view kSpendingRefused =
    "Error: tool \"{}\" 涉及消费，但审批系统未就位，已拒绝执行";
constexpr std::string_view kWriteRefused =
    "Error: tool \"{}\" 需要审批，但审批系统未就位，已拒绝执行";

}  // namespace

void HookRegistry::register_per_turn(std::shared_ptr<PerTurnHook> hook) {
  enter(per_turn_, std::move(hook), "per_turn");
}
void HookRegistry::register_pre_task(std::shared_ptr<PreTaskHook> hook) {
  enter(pre_task_, std::move(hook), "pre_task_blocking");
}
void HookRegistry::register_post_task(std::shared_ptr<PostTaskHook> hook) {
  enter(post_task_, std::move(hook), "post_task_blocking");
}
void HookRegistry::register_spawned_pre_task(std::shared_ptr<SpawnedPreTaskHook> hook) {
  enter(spawned_pre_task_, std::move(hook), "pre_task_spawned");
}
void HookRegistry::register_spawned_post_task(std::shared_ptr<SpawnedPostTaskHook> hook) {
  enter(spawned_post_task_, std::move(hook), "post_task_spawned");
}
void HookRegistry::register_pre_tool(std::shared_ptr<PreToolHook> hook) {
  log()->info("Registered hook hook={} kind=pre_tool", hook->name());
  pre_tool_.push_back(std::move(hook));
}

Resolved HookRegistry::resolve(std::span<const HookBinding> bindings) const {
  Resolved out;
  for (const auto& b : bindings) {
    bool any = false;
    any |= select(per_turn_, b, out.per_turn);
    any |= select(pre_task_, b, out.pre_task);
    any |= select(post_task_, b, out.post_task);
    any |= select(spawned_pre_task_, b, out.spawned_pre_task);
    any |= select(spawned_post_task_, b, out.spawned_post_task);
    if (!any) log()->debug("HookBinding has no matching registered hook hook={}", b.name);
  }
  return out;
}

boost::asio::awaitable<HookOutcome> HookRegistry::fire_pre_tool(const PreToolContext& ctx) const {
  for (const auto& hook : pre_tool_) {
    HookOutcome outcome = co_await hook->execute(ctx);
    if (outcome.kind == HookOutcome::Kind::Abort) co_return outcome;
    if (outcome.kind == HookOutcome::Kind::Warn) {
      log()->warn("pre_tool warn: {} hook={}", outcome.text, hook->name());
    }
  }
  co_return HookOutcome::ok();
}

boost::asio::awaitable<HookOutcome> run_pre_tool_step(const HookRegistry* registry,
                                                      const HookServices* services,
                                                      const PreToolContext& ctx,
                                                      types::ToolPermission permission) {
  if (registry != nullptr && services != nullptr && registry->pre_tool_count() > 0) {
    co_return co_await registry->fire_pre_tool(ctx);
  }
  if (ctx.spends)
    co_return HookOutcome::abort(fill_placeholders(kSpendingRefused, {ctx.tool_name}));
  if (permission != types::ToolPermission::ReadOnly) {
    co_return HookOutcome::abort(fill_placeholders(kWriteRefused, {ctx.tool_name}));
  }
  co_return HookOutcome::ok();
}

std::pair<std::shared_ptr<HookRegistry>, std::shared_ptr<HookServices>> create_default_registry(
    HookServices services) {
  auto registry = std::make_shared<HookRegistry>();
  // The other built-in hooks register here, in their fixed order, as their subsystems
  // are built: the per-turn ones before the approval hook, the site-map and notes ones
  // after the user-defined hooks.
  registry->register_pre_tool(std::make_shared<ToolApprovalHook>());
  return {std::move(registry), std::make_shared<HookServices>(std::move(services))};
}

}  // namespace nolva::agent::hooks
