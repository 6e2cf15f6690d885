#include "app/commands.hpp"

#include "app/api_config.hpp"
#include "commands/agent_stage/agent_stage.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/system/system_commands.hpp"
#include "menu/menu.hpp"

namespace nolva::app {

config::SharedConfig& shared_config() {
  // Defaults until start-up has loaded the file; the shared application state
  // takes this over when it exists.
  static config::SharedConfig config(config::AppConfig::make_default());
  return config;
}

void register_all_commands(shell::CommandRegistry& registry) {
  register_api_config_command(registry);
  menu::register_commands(registry);
  commands::agent_stage::register_commands(registry);

  // The system commands read the shared configuration and the mounted account.
  // Until the shared state exists, both sources answer that they are not there.
  commands::system::register_commands(
      registry,
      commands::system::SystemSources{
          [] {
            return shell::Result<std::string>(shared_config().snapshot().platform.portal_base);
          },
          [] { return std::optional<std::filesystem::path>(); },
      });
  commands::system::register_iot_commands(registry);

  commands::settings::register_commands(
      registry, commands::settings::ConfigAccess{
                    [] { return shared_config().snapshot(); },
                    [](const auto& change) { return shared_config().update(change); },
                });
  // REGISTRATION POINTS (later subsystems): accounts and browser bridge
  // (request_restart, mount_account, bridge_* …), datasets and catalog, site maps,
  // recordings, vault and task files, ERPNext and script pipelines.
}

}  // namespace nolva::app
