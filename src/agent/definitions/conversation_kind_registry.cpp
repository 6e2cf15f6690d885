#include "agent/definitions/conversation_kind_registry.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "agent/definitions/user_files.hpp"
#include "agent/skills/embedded_tree.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"

namespace nolva::agent::conversation_kind {

namespace loader {

namespace {

auto logger() { return logging::get("agent::conversation_kind::loader"); }

constexpr std::array<std::string_view, 3> kBuiltinIds = {"ai_chat", "customer_service",
                                                         "subagent_slot"};

}  // namespace

std::expected<ConversationKind, std::string> parse_kind(std::string_view text) {
  auto kind = json::read_text<ConversationKind>(text);
  if (!kind) return std::unexpected("Invalid ConversationKind JSON: " + kind.error());
  if (auto ok = kind->validate(); !ok) return std::unexpected(ok.error());
  return std::move(*kind);
}

std::expected<ConversationKind, std::string> kind_from_value(const boost::json::value& v) {
  return json::read_value<ConversationKind>(v);
}

std::vector<ConversationKind> load_builtin_kinds() {
  std::vector<ConversationKind> out;
  for (const auto file_id : kBuiltinIds) {
    const auto text = embedded::EmbeddedTree::agents().file("conversation_kinds/" +
                                                            std::string(file_id) + ".json");
    auto kind = text ? parse_kind(*text)
                     : std::expected<ConversationKind, std::string>(
                           std::unexpected("builtin kind text missing"));
    if (!kind) {
      logger()->error("Failed to parse builtin ConversationKind builtin_id={} error={}", file_id,
                      kind.error());
      continue;
    }
    if (kind->id != file_id) {
      logger()->warn(
          "Builtin ConversationKind file id mismatch — using JSON id expected={} actual={}",
          file_id, kind->id);
    }
    out.push_back(std::move(*kind));
  }
  return out;
}

std::vector<ConversationKind> load_dir_kinds(const std::filesystem::path& dir) {
  std::vector<ConversationKind> out;
  for (const auto& file : user_files::read_json_files(
           dir, "agent::conversation_kind::loader", "Failed to read conversation_kind dir",
           "Skipping unreadable conversation_kind JSON")) {
    auto kind = parse_kind(file.text);
    if (!kind) {
      logger()->warn("Skipping invalid conversation_kind JSON path={} error={}",
                     config::path_text(file.path), kind.error());
      continue;
    }
    out.push_back(std::move(*kind));
  }
  return out;
}

}  // namespace loader

namespace registry {

namespace {

auto logger() { return logging::get("agent::conversation_kind::registry"); }

struct GlobalCell {
  std::once_flag once;
  std::shared_ptr<const ConversationKindRegistry> registry;
};

GlobalCell& cell() {
  static GlobalCell c;
  return c;
}

}  // namespace

std::shared_ptr<const ConversationKindRegistry> ConversationKindRegistry::load(
    const std::vector<std::filesystem::path>& user_dirs) {
  std::unordered_map<std::string, ConversationKind> map;
  for (auto& kind : loader::load_builtin_kinds()) {
    logger()->info("Loaded builtin ConversationKind id={} version={}", kind.id, kind.version);
    std::string id = kind.id;
    map.insert_or_assign(std::move(id), std::move(kind));
  }
  std::vector<std::string> dir_texts;
  for (const auto& dir : user_dirs) {
    dir_texts.push_back(config::path_text(dir));
    for (auto& kind : loader::load_dir_kinds(dir)) {
      const bool overriding = map.contains(kind.id);
      logger()->info("Loaded user ConversationKind id={} version={} dir={} overriding_builtin={}",
                     kind.id, kind.version, config::path_text(dir), overriding);
      std::string id = kind.id;
      map.insert_or_assign(std::move(id), std::move(kind));
    }
  }
  logger()->info("ConversationKindRegistry built total={} user_dirs=[{}]", map.size(),
                 fmt::join(dir_texts, ", "));
  return std::make_shared<const ConversationKindRegistry>(std::move(map));
}

std::optional<EffectiveConversationConfig> ConversationKindRegistry::resolve(
    std::string_view id, const ConversationOverrides* overrides) const {
  const ConversationKind* kind = get(id);
  if (kind == nullptr) return std::nullopt;
  return kind->merge(overrides);
}

std::vector<boost::json::object> ConversationKindRegistry::list_summaries() const {
  std::vector<const ConversationKind*> kinds;
  for (const auto& [id, kind] : map_) kinds.push_back(&kind);
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  std::vector<boost::json::object> out;
  out.reserve(kinds.size());
  for (const auto* k : kinds) out.push_back(k->to_summary());
  return out;
}

std::vector<std::string> ConversationKindRegistry::ids() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [id, kind] : map_) out.push_back(id);
  return out;
}

const ConversationKind* ConversationKindRegistry::get(std::string_view id) const {
  const auto it = map_.find(std::string(id));
  return it == map_.end() ? nullptr : &it->second;
}

std::shared_ptr<const ConversationKindRegistry> global_with_dirs(
    const std::vector<std::filesystem::path>& dirs) {
  auto& c = cell();
  std::call_once(c.once, [&] { c.registry = ConversationKindRegistry::load(dirs); });
  return c.registry;
}

std::shared_ptr<const ConversationKindRegistry> global() { return global_with_dirs({}); }

}  // namespace registry

}  // namespace nolva::agent::conversation_kind
