#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/commands.hpp"
#include "app/exit_policy.hpp"
#include "app/shell_context.hpp"
#include "menu/menu.hpp"
#include "shell/command_registry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/icons.hpp"
#include "shell/log.hpp"
#include "shell/worker_pool.hpp"
#include "tray/tray.hpp"

namespace nolva::app {

namespace {

// "<local data dir>/nolvaai-agent/logs"; the local data directory is XDG_DATA_HOME,
// else ~/.local/share, else ".".
std::filesystem::path log_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    return std::filesystem::path(x) / "nolvaai-agent" / "logs";
  }
  if (const char* h = std::getenv("HOME"); h && *h) {
    return std::filesystem::path(h) / ".local" / "share" / "nolvaai-agent" / "logs";
  }
  return std::filesystem::path(".") / "nolvaai-agent" / "logs";
}

}  // namespace

int run(int argc, char** argv) {
  // START-UP HOOK: process logging (boot::logging::init) is installed here, first
  // of all, and the configuration (AppConfig::load) is loaded by the setup hook.
  const auto log = shell::logger("app");
  log->info("NolvaAI Agent Desktop starting...");

  ShellContext context;
  if (!run_on_context_thread([&] { context = build_shell_context(); })) return 101;

  // Asynchronous commands run here until they move onto the async runtime; the
  // pool lives until the process ends in force_exit.
  static shell::WorkerPool workers(4);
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
    // SETUP HOOK: boot::setup::run (configuration, data directories, services, the
    // loopback API, handing AppState to the shell) runs here; its last step makes
    // the tray.
    tray::install(sh);
    shell::logger("app")->info("NolvaAI Agent setup complete");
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
  menu::set_log_dir_source(log_dir);

  registry = std::make_unique<shell::CommandRegistry>(
      sh, [](std::function<void()> task) { workers.post(std::move(task)); });
  register_all_commands(*registry);

  return sh.run(context.main_window);
}

}  // namespace nolva::app
