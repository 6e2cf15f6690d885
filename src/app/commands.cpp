#include "app/commands.hpp"

#include "app/api_config.hpp"
#include "commands/agent_stage/agent_stage.hpp"
#include "commands/system/system_commands.hpp"
#include "menu/menu.hpp"

namespace nolva::app {

void register_all_commands(shell::CommandRegistry& registry) {
  register_api_config_command(registry);
  menu::register_commands(registry);
  commands::agent_stage::register_commands(registry);

  // The system commands read the shared configuration and the mounted account.
  // Until the shared state exists, both sources answer that they are not there.
  commands::system::register_commands(
      registry, commands::system::SystemSources{
                    [] {
                      return shell::Result<std::string>(
                          std::unexpected(std::string("configuration is not loaded yet")));
                    },
                    [] { return std::optional<std::filesystem::path>(); },
                });
  commands::system::register_iot_commands(registry);

  // REGISTRATION POINT (settings): "get_settings" and "update_settings" of the
  // configuration subsystem go here.
  // REGISTRATION POINTS (later subsystems): accounts and browser bridge
  // (request_restart, mount_account, bridge_* …), datasets and catalog, site maps,
  // recordings, vault and task files, ERPNext and script pipelines.
}

}  // namespace nolva::app
