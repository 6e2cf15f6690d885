#pragma once

// The shared services of a run (QueryRunner), the settings of one run (RunnerConfig)
// and the mutable state the loop lends to its steps (RunState).

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/hooks/registry.hpp"
#include "agent/hooks/types.hpp"
#include "agent/policy.hpp"
#include "agent/run/model.hpp"
#include "agent/tools/registry.hpp"
#include "agent/types.hpp"

namespace nolva::agent::definition::registry {
class AgentDefinitionRegistry;
}

namespace nolva::agent::runner {

using types::AgentContext;

struct RunnerConfig {
  std::vector<std::string> tool_whitelist;
  std::vector<std::string> skill_whitelist;
  std::optional<policy::EffectivePolicy> policy;
  std::uint64_t max_turns = 0;   // 0: no limit
  std::uint64_t timeout_ms = 0;  // 0: no deadline
  std::string model_role = "Chat";
  // Sandboxed runs: the whitelist is exhaustive even when empty (no tool passes
  // unnamed, not even the usually exempt ones) ...
  bool restrict_tools = false;
  // ... and no call above this permission runs.
  std::optional<types::ToolPermission> max_permission;
};

// One parsed tool whitelist entry (owning copies of its parts).
struct WhitelistItem {
  std::string tool;
  std::optional<std::vector<std::string>> ops;  // absent: the whole tool
};

// Fixed for the whole run.
struct PreparedTools {
  std::optional<std::vector<WhitelistItem>> whitelist;  // absent: every tool enabled
  std::vector<boost::json::value> schemas;
  std::vector<std::string> names;
};

// Called at the start of every turn but the first with the messages, the turn index
// and the context (the resident worker stores a checkpoint).
using CheckpointSink = std::function<void(const std::vector<llm::types::Message>&, std::uint64_t,
                                          const AgentContext&)>;

// A bundle of shared services, cheap to copy. Thread-safety: the services are shared by
// concurrent runs; each is safe for that on its own.
struct QueryRunner {
  std::shared_ptr<TurnModel> model;
  std::shared_ptr<const tools::ToolRegistry> tools;
  std::shared_ptr<const hooks::HookRegistry> hooks;          // optional
  std::shared_ptr<const hooks::HookServices> hook_services;  // optional
  std::optional<std::string> agent_def_id;
  std::shared_ptr<const CheckpointSink> checkpoint;  // optional
  // Gives the main agent's role to the system prompt; optional.
  std::shared_ptr<const definition::registry::AgentDefinitionRegistry> definitions;

  QueryRunner with_agent_def_id(std::string id) const {
    QueryRunner r = *this;
    r.agent_def_id = std::move(id);
    return r;
  }
};

// What a run sent to the model at the end of a completed turn; handed to per-turn hooks.
struct CacheSafeParams {
  std::string system_prompt;
  std::vector<boost::json::value> tool_schemas;
  std::vector<llm::types::Message> messages;
  std::string model_role;
};

// The mutable state of one run, owned by the loop.
struct RunState {
  std::optional<std::string> recalled_memories;
  std::set<std::string> surfaced_memories;
  PreparedTools tools;
  llm::types::InferenceConfig inference;
  std::uint64_t turn_limit = std::numeric_limits<std::uint64_t>::max();
  bool coordinator_mode = false;
  bool main_agent = true;
};

}  // namespace nolva::agent::runner
