#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace nolva::shell {

// The labels of the application's windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAgentStageWindow = "agent-stage";
inline constexpr std::string_view kBrowserPopoutWindow = "browser-popout";

// What commands and start-up code need of the desktop shell: windows by label,
// events to pages, the main thread, the desktop's opener, notifications, dialogs
// and the tray. Implemented over GTK/WebKit (GtkShell) and headless for tests
// (HeadlessShell).
//
// Thread-safety: every operation may be called from any thread; window work is
// carried out on the main thread. Callbacks (dialog results, tray handlers, tasks
// given to run_on_main) run on the main thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<> create_window(const WindowSpec& spec) = 0;
  virtual Result<> show(std::string_view label) = 0;
  virtual Result<> hide(std::string_view label) = 0;
  virtual Result<> unminimize(std::string_view label) = 0;
  virtual Result<> set_focus(std::string_view label) = 0;
  // Closes the window as if the user had: the window hook sees the close request
  // and may prevent it.
  virtual Result<> request_close(std::string_view label) = 0;
  virtual Result<Position> outer_position(std::string_view label) = 0;
  virtual Result<> set_zoom(std::string_view label, double factor) = 0;
  virtual Result<> eval(std::string_view label, std::string_view script) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // Events to pages: to every window, or to the windows of one label.
  virtual Result<> emit_all(std::string_view event, const Json& payload) = 0;
  virtual Result<> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Hands `task` to the main thread; fails when the event loop cannot take it.
  virtual Result<> run_on_main(std::function<void()> task) = 0;
  // Asks the event loop to exit; the exit hook decides what happens.
  virtual void request_exit(int code) = 0;
  // Asks the event loop to exit and start the process anew with the same
  // arguments once the default exit runs (the exit hook sees a request without a
  // code and must let it through for the restart to happen).
  virtual void request_restart() = 0;

  // The per-user application data directory derived from the identifier.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // Hands a path or address to the desktop's default handler (xdg-open).
  virtual Result<> open_with_system(std::string_view target) = 0;
  // A desktop notification; fails when there is no session bus.
  virtual Result<> notify(std::string_view title, std::string_view body) = 0;

  // Native dialogs; `done` gets the chosen paths (none when cancelled).
  virtual void file_dialog(
      const FileDialogSpec& spec,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  virtual void message_dialog(const MessageDialogSpec& spec, std::function<void()> done) = 0;

  virtual Result<> create_tray(const TraySpec& spec) = 0;

  // Whether a tray exists: unset until the tray was attempted, then fixed.
  std::optional<bool> tray_available() const {
    const int v = tray_available_.load();
    if (v < 0) return std::nullopt;
    return v == 1;
  }
  void set_tray_available(bool available) { tray_available_.store(available ? 1 : 0); }

 private:
  std::atomic<int> tray_available_{-1};
};

}  // namespace nolva::shell
