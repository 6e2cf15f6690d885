#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/definitions/conversation_kind.hpp"

namespace nolva::agent::conversation_kind::loader {

// One kind from JSON text, read ("Invalid ConversationKind JSON: {}") and
// validated (its message unchanged).
std::expected<ConversationKind, std::string> parse_kind(std::string_view text);
// The built-in kinds that read and validate, in table order.
std::vector<ConversationKind> load_builtin_kinds();
// The kinds of the "*.json" files directly inside `dir`. Never fails.
std::vector<ConversationKind> load_dir_kinds(const std::filesystem::path& dir);
// A kind from an already parsed JSON value (not validated).
std::expected<ConversationKind, std::string> kind_from_value(const boost::json::value& v);

}  // namespace nolva::agent::conversation_kind::loader

namespace nolva::agent::conversation_kind::registry {

// Every conversation kind the process knows, by id. Immutable after load();
// read from any number of threads without locks.
class ConversationKindRegistry {
 public:
  static std::shared_ptr<const ConversationKindRegistry> load(
      const std::vector<std::filesystem::path>& user_dirs);

  // The kind merged with the overrides; nothing for an unknown id.
  std::optional<EffectiveConversationConfig> resolve(std::string_view id,
                                                     const ConversationOverrides* overrides) const;
  // One summary per kind, sorted by id (byte order).
  std::vector<boost::json::object> list_summaries() const;
  const ConversationKind* get(std::string_view id) const;
  // Every registered id, in the map's own order.
  std::vector<std::string> ids() const;

  explicit ConversationKindRegistry(std::unordered_map<std::string, ConversationKind> map)
      : map_(std::move(map)) {}

 private:
  std::unordered_map<std::string, ConversationKind> map_;
};

// The process-wide registry, built once by the first caller. Start-up's tool
// registration passes the user kind directories; every other caller gets
// whatever was built first (the built-ins alone when it came first).
std::shared_ptr<const ConversationKindRegistry> global_with_dirs(
    const std::vector<std::filesystem::path>& dirs);
std::shared_ptr<const ConversationKindRegistry> global();

}  // namespace nolva::agent::conversation_kind::registry

namespace nolva::agent::conversation_kind {
using registry::ConversationKindRegistry;
}
