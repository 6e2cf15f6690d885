#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "shell/command_registry.hpp"

namespace nolva::commands::settings {

// How the settings commands reach the configuration the process holds.
struct ConfigAccess {
  // A whole copy of the configuration in force, taken under the read lock.
  std::function<config::AppConfig()> snapshot;
  // Runs `change` on the configuration in force under the write lock, replaces it
  // with the result and returns a copy of the new value.
  std::function<config::AppConfig(
      const std::function<config::AppConfig(const config::AppConfig&)>& change)>
      update;
};

// What stands in the place of a secret the front-end is not shown.
inline constexpr std::string_view kSecretMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The JSON form of `config` with every secret (model instance keys, the browser
// bridge token) replaced by kSecretMask when set, and a flag beside it
// (`has_api_key`, `has_token`) saying whether one is set.
boost::json::value masked_json(const config::AppConfig& config);

// `incoming` with each secret that still holds kSecretMask given back its value
// in `current` (model keys matched by instance id): a masked value sent back
// means "unchanged".
config::AppConfig restore_masked_secrets(config::AppConfig incoming,
                                         const config::AppConfig& current);

// "get_settings" and "update_settings" (both asynchronous). Neither reads nor
// writes config.toml: an update lasts until the process ends.
void register_commands(shell::CommandRegistry& registry, ConfigAccess access);

}  // namespace nolva::commands::settings
