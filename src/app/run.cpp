#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/api_start.hpp"
#include "app/commands.hpp"
#include "app/exit_policy.hpp"
#include "app/shell_context.hpp"
#include "auth/credential_store.hpp"
#include "boot/environment.hpp"
#include "boot/logging.hpp"
#include "boot/setup.hpp"
#include "config/app_config.hpp"
#include "menu/menu.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_registry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/icons.hpp"
#include "tray/tray.hpp"

namespace nolva::app {

namespace {

// The configuration as start-up sees it; the credential store it reads secrets
// from becomes the process's store.
config::AppConfig load_configuration() {
  const auto data_dir = config::AppConfig::make_default().general.data_directory;
  auto store = auth::open_credential_store(data_dir);
  auth::set_default_credential_store(store);
  return boot::setup::load_config(*store);
}

}  // namespace

int run(int argc, char** argv) {
  // setenv is unsafe once other threads read the environment: this comes first.
  const auto env_notes =
      boot::setup::prepare_process_environment({boot::setup::default_resource_dir()});
  boot::logging::init();
  // START-UP HOOK: the configuration (AppConfig::load) and the rest of start-up are
  // wired into the setup hook below.
  const auto log = boot::logging::get("app");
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
    // SETUP HOOK: the rest of boot::setup::run (data directories, services, the
    // loopback API, handing AppState to the shell) joins here; its last step makes
    // the tray.
    shared_config().update([](const config::AppConfig&) { return load_configuration(); });
    start_api(default_api_state());
    tray::install(sh);
    boot::logging::get("app")->info("NolvaAI Agent setup complete");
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
  menu::set_log_dir_source(boot::logging::log_dir);

  // Asynchronous commands may block (files, SQLite), so they run on the runtime's
  // blocking pool, never on an io thread.
  registry = std::make_unique<shell::CommandRegistry>(sh, [](std::function<void()> task) {
    boost::asio::post(runtime::global().blocking_executor(), std::move(task));
  });
  register_all_commands(*registry);

  return sh.run(context.main_window);
}

}  // namespace nolva::app
