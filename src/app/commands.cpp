#include "app/commands.hpp"

#include "app/api_config.hpp"
#include "app/exit_policy.hpp"
#include "app/inbox_wiring.hpp"
#include "boot/account_session.hpp"
#include "commands/account/account_commands.hpp"
#include "commands/agent_stage/agent_stage.hpp"
#include "commands/catalog/catalog_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/system/system_commands.hpp"
#include "inbox/service.hpp"
#include "menu/menu.hpp"

namespace nolva::app {

void register_all_commands(shell::CommandRegistry& registry,
                           std::shared_ptr<const state::StateManager> state,
                           boot::session::SessionServices services,
                           boot::session::RunOnMain run_on_main) {
  register_api_config_command(registry);
  menu::register_commands(registry);
  commands::agent_stage::register_commands(registry);

  // The system commands read the shared configuration and the mounted account.
  commands::system::register_commands(
      registry, commands::system::SystemSources{
                    [state]() -> shell::Result<std::string> {
                      const state::AppState* app = state->get();
                      if (app == nullptr)
                        return std::unexpected(std::string("configuration not loaded yet"));
                      return app->config->snapshot().platform.portal_base;
                    },
                    [state]() -> std::optional<std::filesystem::path> {
                      const state::AppState* app = state->get();
                      if (app == nullptr) return std::nullopt;
                      const auto mounted = app->mounted();
                      if (!mounted) return std::nullopt;
                      return std::filesystem::path(mounted->data_dir);
                    },
                });
  commands::system::register_iot_commands(registry);

  commands::settings::register_commands(
      registry, commands::settings::ConfigAccess{
                    [state] { return state->require().config->snapshot(); },
                    [state](const auto& change) { return state->require().config->update(change); },
                });

  commands::account::register_commands(
      registry, commands::account::AccountSources{
                    [state, services = std::move(services), run_on_main = std::move(run_on_main)] {
                      return boot::session::make_account_session(state->require(), services,
                                                                 run_on_main);
                    },
                    [] { RESTART_IN_PROGRESS.store(true); }});
  commands::catalog::register_commands(
      registry, [state]() -> std::shared_ptr<inbox::catalog::EventCatalog> {
        const state::AppState* app = state->get();
        if (app == nullptr) return nullptr;
        auto inbox = current_inbox_service(*app->session);
        return inbox ? inbox->catalog() : nullptr;
      });
  // REGISTRATION POINTS (later subsystems): browser bridge (bridge_* …), datasets, site maps, recordings, vault and task files, ERPNext and script pipelines.
}

}  // namespace nolva::app
