#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "shell/shell.hpp"

namespace nolva::shell {

// The desktop shell over GTK 3 and WebKit2GTK 4.1.
//
// Pages of the app origin (nolva://localhost) are served from the asset table
// with a Content-Security-Policy. Each window's main frame gets the IPC bridge
// `window.__NOLVA_IPC__` ({windowLabel, invoke(cmd, args) -> Promise, listen(event,
// handler) -> unlisten}); a call is accepted only from the main frame of a page of
// the app origin. "plugin:<group>|<cmd>" calls are the shell's own commands, gated
// by the permitted-command table; every other name goes to the IPC handler.
// Main-frame navigation away from the app origin is refused and http(s)/mailto
// addresses are handed to the desktop's browser instead.
class GtkShell : public Shell {
 public:
  struct Hooks {
    std::function<void(const std::string& label, WindowEvent&)> window_event;
    IpcHandler ipc;
    std::function<void(ExitRequest&)> exit;
    // Called once on the main thread when the event loop is ready.
    std::function<void(GtkShell&)> setup;
  };

  // Initialises GTK and WebKit; fails when no display can be opened. At most one
  // GtkShell exists in a process.
  static Result<std::unique_ptr<GtkShell>> build(const AssetTable& assets, Hooks hooks);
  ~GtkShell() override;

  // A synchronous handler of a custom scheme ("vault"). Until one is set, the
  // scheme answers 404. May be called at any time.
  void set_scheme_handler(std::string_view scheme, SchemeHandler handler);

  // The icon of windows that have none of their own, as PNG bytes.
  void set_default_icon_png(std::string_view png);

  // Opens the main window, calls the setup hook and runs the event loop until the
  // default exit; returns its code.
  int run(const WindowSpec& main_window);

  // Shell.
  bool has_window(std::string_view label) override;
  Result<> create_window(const WindowSpec& spec) override;
  Result<> show(std::string_view label) override;
  Result<> hide(std::string_view label) override;
  Result<> unminimize(std::string_view label) override;
  Result<> set_focus(std::string_view label) override;
  Result<> request_close(std::string_view label) override;
  Result<Position> outer_position(std::string_view label) override;
  Result<> set_zoom(std::string_view label, double factor) override;
  Result<> eval(std::string_view label, std::string_view script) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<> emit_all(std::string_view event, const Json& payload) override;
  Result<> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Result<> run_on_main(std::function<void()> task) override;
  void request_exit(int code) override;
  void request_restart() override;
  std::optional<std::filesystem::path> app_data_dir() override;
  Result<> open_with_system(std::string_view target) override;
  Result<> notify(std::string_view title, std::string_view body) override;
  void file_dialog(
      const FileDialogSpec& spec,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
  void message_dialog(const MessageDialogSpec& spec, std::function<void()> done) override;
  Result<> create_tray(const TraySpec& spec) override;

  // Inspection and driving, mainly for tests and diagnostics (main thread only).
  // Inner size in logical pixels.
  Result<std::pair<int, int>> inner_size(std::string_view label);
  bool is_visible(std::string_view label);
  // Completed page loads of the window so far.
  int loads_finished(std::string_view label);
  // Loads an address into a window as the shell (not the page) asked for it.
  Result<> load_url(std::string_view label, std::string_view url);
  // Runs `body` as an async function in the window's page; `done` gets the JSON
  // text of its result, or the exception's text as the error.
  void call_js(std::string_view label, std::string_view body,
               std::function<void(Result<std::string>)> done);
  // Runs the event loop until `done` holds or `bound` passes (a bound against
  // hangs, not a measure of speed); before run() only.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(60));

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a session D-Bus is reachable without starting one.
bool session_bus_available();

}  // namespace nolva::shell
