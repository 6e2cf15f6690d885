#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/api_start.hpp"
#include "app/session_services.hpp"
#include "app/commands.hpp"
#include "app/exit_policy.hpp"
#include "app/shell_context.hpp"
#include "secrets/credential_store.hpp"
#include "boot/environment.hpp"
#include "log/logging.hpp"
#include "boot/run.hpp"
#include "config/app_config.hpp"
#include "menu/menu.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_registry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/icons.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"
#include "util/fs.hpp"

namespace nolva::app {

namespace {

// Opens the credential store the configuration reads its secrets from; it becomes the
// process's store.
void open_credentials() {
  const auto data_dir = config::AppConfig::make_default().general.data_directory;
  secrets::set_default_credential_store(secrets::open_credential_store(data_dir));
}

// Where the setup hook hands the service container over; the exit path reads it.
std::shared_ptr<state::StateManager> process_state() {
  static const auto managed = std::make_shared<state::StateManager>();
  return managed;
}

}  // namespace

int run(int argc, char** argv) {
  // The API bounds its connections below whatever this yields.
  util::raise_open_file_limit();
  // setenv is unsafe once other threads read the environment: this comes first.
  const auto env_notes =
      boot::setup::prepare_process_environment({boot::setup::default_resource_dir()});
  logging::init();
  const auto log = logging::get("app");
  log->info("NolvaAI Agent Desktop starting...");
  boot::setup::log_environment_notes(env_notes);

  ShellContext context;
  if (!run_on_context_thread([&] { context = build_shell_context(); })) return 101;

  std::unique_ptr<shell::CommandRegistry> registry;
  shell::Shell* shell_ref = nullptr;

  shell::GtkShell::Hooks hooks;
  hooks.window_event = [&shell_ref](const std::string& label, shell::WindowEvent& ev) {
    tray::handle_window_event(*shell_ref, label, ev);
  };
  hooks.ipc = [&registry](shell::Invocation inv) {
    return registry && registry->handle(std::move(inv));
  };
  hooks.exit = on_exit_request;
  hooks.setup = [](shell::GtkShell& sh) {
    open_credentials();
    boot::setup::RunOptions options;
    options.services = session_services();
    // The shell outlives the API server: both last until the process exits.
    options.serve_http = [&sh](const state::AppState& app) -> std::expected<uint16_t, std::string> {
      try {
        auto run_on_main = [&sh](std::function<void()> task) -> std::expected<void, std::string> {
          return sh.run_on_main(std::move(task));
        };
        return start_api(api_state_from(app, run_on_main));
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    };
    auto booted = boot::setup::run(sh, *process_state(), std::move(options));
    if (!booted) {
      logging::get("app")->error("Fatal: NolvaAI Agent failed to start error={}",
                                       booted.error());
      std::fprintf(stderr, "NolvaAI Agent failed to start: %s\n", booted.error().c_str());
      sh.request_exit(1);
    }
  };

  auto built = shell::GtkShell::build(*context.assets, std::move(hooks));
  if (!built) {
    log->error("Fatal: NolvaAI Agent failed to start error={}", built.error());
    flush_logs_bounded();
    std::fprintf(stderr, "NolvaAI Agent failed to start: %s\n", built.error().c_str());
    return 1;
  }
  shell::GtkShell& sh = **built;
  shell_ref = &sh;
  sh.set_default_icon_png(shell::window_icon_png());
  // REGISTRATION POINT (vault): the vault scheme answers 404 until
  // commands::vault::serve_vault_uri is set here with sh.set_scheme_handler("vault", …).
  menu::set_log_dir_source(logging::log_dir);

  // Asynchronous commands may block (files, SQLite), so they run on the runtime's
  // blocking pool, never on an io thread.
  registry = std::make_unique<shell::CommandRegistry>(sh, [](std::function<void()> task) {
    boost::asio::post(runtime::global().blocking_executor(), std::move(task));
  });
  register_all_commands(*registry, process_state(), session_services(),
                        [&sh](std::function<void()> task) -> std::expected<void, std::string> {
                          return sh.run_on_main(std::move(task));
                        });

  return sh.run(context.main_window);
}

bool stop_accounts_for_exit() {
  return boot::setup::stop_for_exit(*process_state(), std::chrono::seconds(2));
}

}  // namespace nolva::app
