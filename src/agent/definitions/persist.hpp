#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/definitions/agent_definition.hpp"
#include "agent/definitions/config_patch.hpp"
#include "agent/definitions/registry.hpp"

// Writing agent definitions back to the user's definition directories. A
// patched built-in is written as a user file with the built-in's id, which
// shadows it from the next start on; the compiled-in text is never touched.
namespace nolva::agent::blueprint::persist {

struct ExactPath {
  std::filesystem::path path;
};
struct UserDirs {
  std::vector<std::filesystem::path> dirs;
  std::string stem;  // must be a single safe path component
};
using WriteTarget = std::variant<ExactPath, UserDirs>;

// Pretty JSON (two-space indent, no final line break), never holding a
// source directory.
std::expected<std::string, std::string> serialize_definition_pretty(
    const definition::AgentDefinition& def);

// Writes atomically (temporary sibling, fsync, rename); returns the path.
std::expected<std::filesystem::path, std::string> write_agent_definition(
    const definition::AgentDefinition& def, const WriteTarget& target);

// Stores a configuration patch of definition `id` in a user file (a copy of
// the registered definition with the patch and a patch stamp applied). The
// registry itself is not changed. `registry` may be null (not initialised).
std::expected<std::filesystem::path, std::string> persist_patched_definition(
    const std::shared_ptr<const definition::AgentDefinitionRegistry>& registry,
    const std::string& id, const patch::SubagentConfigPatch& patch,
    const std::vector<std::filesystem::path>& user_dirs);

}  // namespace nolva::agent::blueprint::persist
