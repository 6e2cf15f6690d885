#include "commands/settings/settings_commands.hpp"

#include <boost/json/object.hpp>
#include <unordered_map>

namespace nolva::commands::settings {

namespace {

void mask(boost::json::object& record, std::string_view key, std::string_view flag) {
  auto* v = record.if_contains(key);
  if (!v || !v->is_string()) return;
  const bool set = !v->as_string().empty();
  if (set) *v = kSecretMask;
  record[flag] = set;
}

}  // namespace

boost::json::value masked_json(const config::AppConfig& config) {
  boost::json::value v = config.to_json();
  auto& root = v.as_object();
  if (auto* models = root.if_contains("models"); models && models->is_object()) {
    if (auto* instances = models->as_object().if_contains("instances");
        instances && instances->is_array()) {
      for (auto& inst : instances->as_array()) {
        if (inst.is_object()) mask(inst.as_object(), "api_key", "has_api_key");
      }
    }
  }
  if (auto* bridge = root.if_contains("browser_bridge"); bridge && bridge->is_object()) {
    mask(bridge->as_object(), "token", "has_token");
  }
  return v;
}

config::AppConfig restore_masked_secrets(config::AppConfig incoming,
                                         const config::AppConfig& current) {
  std::unordered_map<std::string_view, std::string_view> keys;
  for (const auto& inst : current.models.instances) keys.emplace(inst.id, inst.api_key);
  for (auto& inst : incoming.models.instances) {
    if (inst.api_key != kSecretMask) continue;
    const auto it = keys.find(inst.id);
    inst.api_key = it == keys.end() ? std::string() : std::string(it->second);
  }
  if (incoming.browser_bridge.token == kSecretMask) {
    incoming.browser_bridge.token = current.browser_bridge.token;
  }
  return incoming;
}

void register_commands(shell::CommandRegistry& registry, ConfigAccess access) {
  registry.add_async("get_settings", [access](const shell::CommandCall&) -> shell::CommandOutcome {
    return masked_json(access.snapshot());
  });
  registry.add_async("update_settings",
                     [access](const shell::CommandCall& call) -> shell::CommandOutcome {
                       // Decoded before the lock is taken: a value that does not decode changes
                       // nothing.
                       const shell::Json& raw = call.args.value("newConfig");
                       auto decoded = config::AppConfig::from_json(raw);
                       if (!decoded) return std::unexpected(decoded.error().text());
                       const auto now = access.update([&](const config::AppConfig& current) {
                         return restore_masked_secrets(std::move(*decoded), current);
                       });
                       return masked_json(now);
                     });
}

}  // namespace nolva::commands::settings
