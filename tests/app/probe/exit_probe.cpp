// A child process for the exit tests: sets up one situation of the exit policy
// and lets it end the process.
//   exit <code|none>      an exit request reaches the exit callback
//   atexit <marker file>  as "exit none", with an exit handler that writes the marker
//   restart <code>        an exit request during a restart; returns 42 if let through
//   context-fail          the shell context throws on its thread
//   close-main-no-tray    real GTK shell: the tray is attempted, the main window closed
//   deferred-exit-fallback  the main thread is unreachable when quit is chosen
//   gtk-restart           real GTK shell: a restart runs the program anew
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/exit_policy.hpp"
#include "app/shell_context.hpp"
#include "menu/menu.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless_shell.hpp"
#include "tray/tray.hpp"

using namespace nolva;

namespace {
std::string g_marker;
void write_marker() { std::ofstream(g_marker) << "ran"; }
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  shell::HeadlessShell headless;
  headless.exit_hook = app::on_exit_request;

  if (mode == "exit") {
    headless.request_exit(arg == "none" ? 0 : std::stoi(arg));
    return 77;  // not reached: the request ends the process
  }
  if (mode == "exit-nocode") {
    shell::ExitRequest r(std::nullopt);
    app::on_exit_request(r);
    return 77;
  }
  if (mode == "atexit") {
    g_marker = arg;
    std::atexit(write_marker);
    headless.request_exit(0);
    return 77;
  }
  if (mode == "restart") {
    app::RESTART_IN_PROGRESS.store(true);
    headless.request_exit(std::stoi(arg));
    return headless.default_exits().size() == 1 ? 42 : 77;
  }
  if (mode == "context-fail") {
    if (!app::run_on_context_thread([] { throw std::runtime_error("broken constant"); }))
      return 101;
    return 77;
  }
  if (mode == "deferred-exit-fallback") {
    headless.fail_run_on_main = true;
    menu::deferred_exit(headless);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 77;
  }
  if (mode == "gtk-restart") {
    if (std::getenv("NOLVA_PROBE_RESTARTED")) {
      std::printf("restarted\n");
      return 0;
    }
    setenv("NOLVA_PROBE_RESTARTED", "1", 1);
    shell::GtkShell::Hooks hooks;
    hooks.exit = app::on_exit_request;
    hooks.setup = [](shell::GtkShell& g) {
      app::RESTART_IN_PROGRESS.store(true);
      g.request_restart();
    };
    auto built = shell::GtkShell::build(shell::embedded_assets(), std::move(hooks));
    if (!built) return 78;
    (void)(*built)->run(shell::main_window_spec());
    return 81;  // the restart did not replace the process
  }
  if (mode == "close-main-no-tray") {
    shell::Shell* sh = nullptr;
    shell::GtkShell::Hooks hooks;
    hooks.window_event = [&sh](const std::string& label, shell::WindowEvent& ev) {
      tray::handle_window_event(*sh, label, ev);
    };
    hooks.exit = app::on_exit_request;
    hooks.setup = [](shell::GtkShell& g) {
      tray::install(g);
      std::printf("tray available: %d\n", int(g.tray_available().value_or(false)));
      std::fflush(stdout);
      (void)g.request_close("main");
    };
    auto built = shell::GtkShell::build(shell::embedded_assets(), std::move(hooks));
    if (!built) return 78;
    sh = built->get();
    return (*built)->run(shell::main_window_spec()) == 0 ? 79 : 80;
  }
  return 2;
}
