#include "agent/definitions/agent_definition.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/definitions/loader.hpp"
#include "agent/definitions/text_rules.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "util/text.hpp"

namespace nolva::util::json {

void Codec<agent::definition::SystemPromptSpec>::read(const boost::json::value& v,
                                                      agent::definition::SystemPromptSpec& out,
                                                      Reader& r) {
  using agent::definition::SystemPromptSpec;
  // Untagged: the file form is tried first, so an object with both keys is a
  // file prompt.
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* f = o.if_contains("file"); f != nullptr && f->is_string()) {
      out = SystemPromptSpec::file(std::string(f->get_string()));
      return;
    }
    if (const auto* t = o.if_contains("inline"); t != nullptr && t->is_string()) {
      out = SystemPromptSpec::inline_text(std::string(t->get_string()));
      return;
    }
  }
  r.fail("data did not match any variant of untagged enum SystemPromptSpec");
}

boost::json::value Codec<agent::definition::SystemPromptSpec>::write(
    const agent::definition::SystemPromptSpec& s, Writer&) {
  using agent::definition::SystemPromptSpec;
  boost::json::object o;
  if (const auto* f = std::get_if<SystemPromptSpec::File>(&s.value)) {
    o.emplace("file", f->file);
  } else {
    o.emplace("inline", std::get<SystemPromptSpec::Inline>(s.value).text);
  }
  return o;
}

}  // namespace nolva::util::json

namespace nolva::agent::definition {

namespace {

auto logger() { return logging::get("agent::definition"); }

}  // namespace

std::string_view to_text(AgentKind k) { return kAgentKindNames[static_cast<std::size_t>(k)]; }

std::expected<std::string, std::string> SystemPromptSpec::resolve(
    const std::optional<std::filesystem::path>& base_dir) const {
  if (const auto* t = std::get_if<Inline>(&value)) return t->text;
  const auto& name = std::get<File>(value).file;
  if (!base_dir) {
    return std::unexpected(
        fmt::format("SystemPromptSpec::File requires a base_dir; got file = {}", name));
  }
  const std::filesystem::path path = *base_dir / name;
  std::ifstream in(path, std::ios::binary);
  std::string error;
  std::string content;
  if (!in) {
    error = std::strerror(errno);
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      error = "read failed";
    } else {
      content = std::move(ss).str();
      if (!util::is_valid_utf8(content)) error = "stream did not contain valid UTF-8";
    }
  }
  if (!error.empty()) {
    return std::unexpected(
        fmt::format("Failed to read prompt file {}: {}", config::path_text(path), error));
  }
  return content;
}

std::expected<void, std::string> AgentDefinition::validate() const {
  if (text::is_blank(id)) return std::unexpected("definition.id is required");
  if (text::is_blank(name)) return std::unexpected("definition.name is required");
  if (kind == AgentKind::Resident && subscriptions.empty() && !rpc.enabled) {
    logger()->warn(
        "definition has no subscriptions and RPC is disabled; agent may never receive tasks "
        "id={} kind={}",
        id, to_text(kind));
  }
  if (runtime.is_task_mode() && (conversation_extends || conversation)) {
    logger()->warn(
        "dispatch_mode=task agent declared conversation config; will be ignored at runtime id={}",
        id);
  }
  if (conversation && !conversation_extends) {
    logger()->info(
        "agent uses inline conversation config without conversation_extends; blueprint should "
        "route this through approval id={}",
        id);
  }
  return {};
}

std::expected<std::string, std::string> AgentDefinition::resolve_prompt() const {
  if (const auto* t = std::get_if<SystemPromptSpec::Inline>(&system.value)) return t->text;
  const auto& name = std::get<SystemPromptSpec::File>(system.value).file;
  if (source_dir) {
    auto text = system.resolve(source_dir);
    // A user file that shadows a built-in keeps the built-in's prompt
    // reference; without a file of that name beside it, the built-in prompt
    // is what it means.
    if (!text) {
      if (const auto builtin = loader::resolve_builtin_prompt(name)) return std::string(*builtin);
    }
    return text;
  }
  if (const auto text = loader::resolve_builtin_prompt(name)) return std::string(*text);
  return std::unexpected(
      fmt::format("Builtin prompt file '{}' not registered (definition id = {})", name, id));
}

std::expected<AgentDefinition, std::string> AgentDefinition::from_json(std::string_view text) {
  return json::read_text<AgentDefinition>(text);
}

boost::json::value AgentDefinition::to_json() const { return json::to_value(*this); }

}  // namespace nolva::agent::definition
