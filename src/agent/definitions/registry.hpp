#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/definitions/agent_definition.hpp"
#include "agent/definitions/neighbour_types.hpp"

// Every agent definition the process knows, by id: the built-ins, then the
// files of the user directories in order, a later one replacing an earlier
// one with the same id.
//
// Invariant: after load() returns the map never changes; the registry is
// shared read-only across threads without locks.
namespace nolva::agent::definition::registry {

class AgentDefinitionRegistry {
 public:
  // Never fails; every problem with a directory or file is logged and skipped.
  // Legacy "wizard_*.json" files of each directory are deleted first.
  static std::shared_ptr<const AgentDefinitionRegistry> load(
      const std::vector<std::filesystem::path>& user_dirs);

  const AgentDefinition* get(std::string_view id) const;
  // Every definition, in no defined order.
  std::vector<const AgentDefinition*> list() const;
  std::expected<std::string, std::string> resolve_prompt(const AgentDefinition& def) const;
  // A new, ready-to-spawn sub-agent entry for definition `id` acting for
  // `identity_id` (may be empty).
  std::expected<SubAgentEntry, std::string> to_subagent_entry(std::string_view id,
                                                              std::string identity_id) const;

  // For tests and callers that build a registry by hand.
  explicit AgentDefinitionRegistry(std::unordered_map<std::string, AgentDefinition> map)
      : map_(std::move(map)) {}

 private:
  std::unordered_map<std::string, AgentDefinition> map_;
};

}  // namespace nolva::agent::definition::registry

namespace nolva::agent::definition {
using registry::AgentDefinitionRegistry;
}
