#include "agent/definitions/loader.hpp"

#include <array>
#include <utility>

#include "agent/definitions/user_files.hpp"
#include "agent/skills/embedded_tree.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"

namespace nolva::agent::definition::loader {

namespace {

auto logger() { return logging::get("agent::definition::loader"); }

// Table order is part of the contract: the main agent comes first.
constexpr std::array<std::string_view, 9> kBuiltinIds = {
    "main_user",       "auto_reply",       "repair_agent",       "site_explorer", "browser_worker",
    "erpnext_analyst", "erpnext_operator", "erpnext_customizer", "hainan_advisor"};

// Prompt paths that definitions may name, and the embedded file behind each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kBuiltinPrompts = {{
    {"prompts/main.md", "prompts/main.md"},
    {"prompts/main_user.md", "prompts/main.md"},
    {"prompts/main_merchant.md", "prompts/main.md"},
    {"prompts/auto_reply.md", "prompts/auto_reply.md"},
    {"prompts/repair_agent.md", "prompts/repair_agent.md"},
    {"prompts/site_explorer.md", "prompts/site_explorer.md"},
    {"prompts/browser_worker.md", "prompts/browser_worker.md"},
    {"prompts/erpnext_analyst.md", "prompts/erpnext_analyst.md"},
    {"prompts/erpnext_operator.md", "prompts/erpnext_operator.md"},
    {"prompts/erpnext_customizer.md", "prompts/erpnext_customizer.md"},
    {"prompts/hainan_advisor.md", "prompts/hainan_advisor.md"},
}};

}  // namespace

std::expected<AgentDefinition, std::string> parse_definition(std::string_view text) {
  auto def = AgentDefinition::from_json(text);
  if (!def) return std::unexpected("Invalid AgentDefinition JSON: " + def.error());
  if (auto ok = def->validate(); !ok) return std::unexpected(ok.error());
  return std::move(*def);
}

std::vector<AgentDefinition> load_builtin_definitions() {
  std::vector<AgentDefinition> out;
  out.reserve(kBuiltinIds.size());
  const auto& tree = embedded::EmbeddedTree::agents();
  for (const auto file_id : kBuiltinIds) {
    const auto text = tree.file("definitions/" + std::string(file_id) + ".json");
    auto def = text ? parse_definition(*text)
                    : std::expected<AgentDefinition, std::string>(
                          std::unexpected("builtin definition text missing"));
    if (!def) {
      logger()->error("Failed to parse builtin AgentDefinition builtin_id={} error={}", file_id,
                      def.error());
      continue;
    }
    if (def->id != file_id) {
      logger()->warn("Builtin definition file id mismatch — using JSON id expected={} actual={}",
                     file_id, def->id);
    }
    out.push_back(std::move(*def));
  }
  return out;
}

std::optional<std::string_view> resolve_builtin_prompt(std::string_view path) {
  for (const auto& [name, file] : kBuiltinPrompts) {
    if (name == path) return embedded::EmbeddedTree::agents().file(file);
  }
  return std::nullopt;
}

std::vector<AgentDefinition> load_dir_definitions(const std::filesystem::path& dir) {
  std::vector<AgentDefinition> out;
  for (const auto& file : user_files::read_json_files(dir, "agent::definition::loader",
                                                      "Failed to read agent definition dir",
                                                      "Skipping unreadable agent JSON")) {
    auto def = parse_definition(file.text);
    if (!def) {
      logger()->warn("Skipping invalid agent JSON path={} error={}", config::path_text(file.path),
                     def.error());
      continue;
    }
    if (def->kind == AgentKind::Main) {
      logger()->warn(
          "Refusing to load user-supplied Main agent definition (built-in only); skipped path={} "
          "id={}",
          config::path_text(file.path), def->id);
      continue;
    }
    def->source_dir = dir;
    out.push_back(std::move(*def));
  }
  return out;
}

}  // namespace nolva::agent::definition::loader
