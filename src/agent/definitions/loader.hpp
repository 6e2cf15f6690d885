#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/definitions/agent_definition.hpp"

// Turns JSON text into validated agent definitions: the nine built-ins
// compiled into the program, the built-in prompts they name, and the files of
// one user directory. Keeps no state.
namespace nolva::agent::definition::loader {

// One JSON document, read and validated. Read errors come back as
// "Invalid AgentDefinition JSON: {}"; validation errors unchanged.
std::expected<AgentDefinition, std::string> parse_definition(std::string_view text);

// The built-ins that parse and validate, in table order (main_user first).
std::vector<AgentDefinition> load_builtin_definitions();

// The embedded prompt for a prompt path, compared byte for byte.
std::optional<std::string_view> resolve_builtin_prompt(std::string_view path);

// The definitions directly inside `dir` ("*.json", case-sensitive), each
// with source_dir set to `dir` as passed. Never fails: problems are logged
// and the file is skipped. Definitions of kind main are refused.
std::vector<AgentDefinition> load_dir_definitions(const std::filesystem::path& dir);

}  // namespace nolva::agent::definition::loader
