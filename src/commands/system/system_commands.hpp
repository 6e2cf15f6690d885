#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_registry.hpp"

namespace nolva::commands::system {

// What the system commands read from the shared state.
struct SystemSources {
  // `platform.portal_base` of the shared configuration, copied; fails with a plain
  // text while the configuration is not available.
  std::function<shell::Result<std::string>()> portal_base;
  // The mounted account's data directory; none while no account is mounted.
  std::function<std::optional<std::filesystem::path>()> data_dir;
};

// get_portal_url's work: `base` without its trailing slashes, followed by `path`.
shell::Result<std::string> portal_url(std::string_view base, std::string_view path);

// open_local_path's check: the canonical target when `path` resolves inside the
// canonical `data_dir` (component by component, symbolic links resolved).
shell::Result<std::filesystem::path> confine_to_data_dir(const std::filesystem::path& data_dir,
                                                         std::string_view path);

// Whether open_external_url may hand `url` to the desktop: http, https and mailto only.
bool external_url_allowed(std::string_view url);

// "get_portal_url", "open_local_path", "open_external_url" (asynchronous).
void register_commands(shell::CommandRegistry& registry, SystemSources sources);

// The 23 device commands: they decode their arguments and fail with the Internal
// error "biz_iot disabled", the device feature being switched off.
void register_iot_commands(shell::CommandRegistry& registry);

}  // namespace nolva::commands::system
