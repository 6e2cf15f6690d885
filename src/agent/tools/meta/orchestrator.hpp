#pragma once

// What the sub-agent tools need of the agent orchestrator, which owns the running
// sub-agents and their registry. The orchestrator is built during start-up, after the
// tools are registered; the tools reach it through an OrchestratorSlot that is empty
// until then.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/definitions/blueprint.hpp"
#include "agent/definitions/neighbour_types.hpp"
#include "agent/definitions/registry.hpp"

namespace nolva::agent::orchestration {

class SubagentOrchestrator {
 public:
  virtual ~SubagentOrchestrator() = default;

  // A copy of every registered entry, in the registry's own order, taken under the
  // registry's read lock.
  virtual std::vector<SubAgentEntry> entries() const = 0;
  // A copy of one entry, under the read lock.
  virtual std::optional<SubAgentEntry> find(std::string_view id) const = 0;
  // Runs `change` on the entry under the registry's write lock; false (and `change` not
  // run) when no entry has that id.
  virtual bool modify(std::string_view id, const std::function<void(SubAgentEntry&)>& change) = 0;
  // Registers and starts the entry; the id of the running agent (the entry's, or that of
  // a live agent of the same name), or the orchestrator's error text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> spawn(
      SubAgentEntry entry) = 0;
  // The agent definitions the running sub-agents were made from.
  virtual std::shared_ptr<const definition::AgentDefinitionRegistry> definitions() const = 0;
};

// A shared, read-write-locked handle that holds the orchestrator once start-up built it.
class OrchestratorSlot {
 public:
  std::shared_ptr<SubagentOrchestrator> get() const {
    std::shared_lock lock(mu_);
    return orchestrator_;
  }
  void set(std::shared_ptr<SubagentOrchestrator> orchestrator) {
    std::unique_lock lock(mu_);
    orchestrator_ = std::move(orchestrator);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<SubagentOrchestrator> orchestrator_;
};

// The names of all registered tools, filled once by start-up after the last registration;
// proposals copy it under the read lock.
class KnownToolsSet {
 public:
  blueprint::KnownTools snapshot() const {
    std::shared_lock lock(mu_);
    return names_;
  }
  void replace(blueprint::KnownTools names) {
    std::unique_lock lock(mu_);
    names_ = std::move(names);
  }

 private:
  mutable std::shared_mutex mu_;
  blueprint::KnownTools names_;
};

}  // namespace nolva::agent::orchestration
