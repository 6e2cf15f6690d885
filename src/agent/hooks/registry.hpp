#pragma once

// The hooks known to one mounted account, by kind, and the selection of one agent's
// hooks from the `hooks` list of its definition.
//
// Lifecycle: built once per mounted account (create_default_registry, then any later
// register_* calls of subsystems that bring their own hooks), read-only afterwards;
// resolve and fire_pre_tool take no lock.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/hooks/types.hpp"

namespace nolva::agent::hooks {

template <class H>
struct Selected {
  std::shared_ptr<H> hook;
  const HookBinding* binding;  // borrowed from the agent's list
};

// One agent's hooks, each list in the order of the agent's `hooks` list.
struct Resolved {
  std::vector<Selected<PerTurnHook>> per_turn;
  std::vector<Selected<PreTaskHook>> pre_task;
  std::vector<Selected<PostTaskHook>> post_task;
  std::vector<Selected<SpawnedPreTaskHook>> spawned_pre_task;
  std::vector<Selected<SpawnedPostTaskHook>> spawned_post_task;
};

class HookRegistry {
 public:
  // Each logs "Registered hook" and enters the hook under its name, replacing an
  // earlier hook of the same kind and name.
  void register_per_turn(std::shared_ptr<PerTurnHook> hook);
  void register_pre_task(std::shared_ptr<PreTaskHook> hook);
  void register_post_task(std::shared_ptr<PostTaskHook> hook);
  void register_spawned_pre_task(std::shared_ptr<SpawnedPreTaskHook> hook);
  void register_spawned_post_task(std::shared_ptr<SpawnedPostTaskHook> hook);
  // Appends: pre-tool hooks apply to every run of the account, in registration order.
  void register_pre_tool(std::shared_ptr<PreToolHook> hook);

  // A name selects its hook in every kind that has it; a pre-tool name selects nothing;
  // unknown names are logged at debug level and ignored. `bindings` must outlive the
  // result.
  Resolved resolve(std::span<const HookBinding> bindings) const;

  // Runs the pre-tool hooks in order: Warn is logged and the next runs; the first Abort
  // is returned at once (the tool must not run); Ok when every hook passed.
  boost::asio::awaitable<HookOutcome> fire_pre_tool(const PreToolContext& ctx) const;

  std::size_t pre_tool_count() const { return pre_tool_.size(); }

 private:
  std::vector<std::shared_ptr<PreToolHook>> pre_tool_;
  std::unordered_map<std::string, std::shared_ptr<PerTurnHook>> per_turn_;
  std::unordered_map<std::string, std::shared_ptr<PreTaskHook>> pre_task_;
  std::unordered_map<std::string, std::shared_ptr<PostTaskHook>> post_task_;
  std::unordered_map<std::string, std::shared_ptr<SpawnedPreTaskHook>> spawned_pre_task_;
  std::unordered_map<std::string, std::shared_ptr<SpawnedPostTaskHook>> spawned_post_task_;
};

// The pre-tool step of a tool call. With a registry that has pre-tool hooks and the
// hook services, it is fire_pre_tool. Without them the approval machinery is missing,
// and the call fails closed unless it is harmless: a spending call, and any call whose
// permission is Write or Elevated, is refused with an "Error: …" text for the model;
// a read-only call that spends nothing goes on.
boost::asio::awaitable<HookOutcome> run_pre_tool_step(const HookRegistry* registry,
                                                      const HookServices* services,
                                                      const PreToolContext& ctx,
                                                      types::ToolPermission permission);

// The registry of a mounted account with every built-in hook whose subsystem exists (at
// present the tool approval hook), and the shared services. Cannot fail.
std::pair<std::shared_ptr<HookRegistry>, std::shared_ptr<HookServices>> create_default_registry(
    HookServices services);

}  // namespace nolva::agent::hooks
