#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace nolva::shell {

// A Shell without a display, for tests of commands and start-up code. It keeps
// windows as records, records events, exit requests, opened targets and
// notifications, and lets a test make single operations fail. Like the real shell,
// run_on_main hands its task to a main thread of the shell's own and returns at once:
// tests see the same threading as the application (wait_main_idle() waits for the
// tasks). Tasks still queued when the shell is destroyed are dropped, as they are when
// an event loop ends.
class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  struct Window {
    WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    double zoom = 1.0;
    Position position;
    std::vector<std::string> scripts;
  };
  struct Event {
    std::optional<std::string> target;  // none: broadcast
    std::string name;
    Json payload;
  };

  // Hooks the way the real shell calls them.
  std::function<void(const std::string& label, WindowEvent&)> window_hook;
  std::function<void(ExitRequest&)> exit_hook;

  // Knobs for failure paths.
  std::optional<std::filesystem::path> data_dir;
  Result<std::vector<Monitor>> monitor_list = std::vector<Monitor>{};
  bool fail_run_on_main = false;
  std::optional<std::string> fail_create;  // create_window fails with this text
  std::optional<std::string> fail_emit;    // emit_all/emit_to fail with this text
  std::optional<std::string> fail_tray;    // create_tray fails with this text
  std::optional<std::string> fail_open;    // open_with_system fails with this text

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

  // Test-side views and actions.
  // Waits until every task handed to run_on_main before this call has run; false when
  // `limit` passed first. Not from the main thread itself (false at once).
  bool wait_main_idle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the caller is the shell's main thread.
  bool on_main_thread() const;
  std::optional<Window> window(std::string_view label);
  void set_position(std::string_view label, Position p);
  std::vector<Event> events();
  std::vector<int> exit_requests();
  std::vector<std::string> opened();
  std::optional<TraySpec> tray();
  // Ends a run of the default exit: exit requests that nobody prevented.
  std::vector<int> default_exits();
  int restarts();

 private:
  Window* find(std::string_view label);
  // Applies `fn` to the window of `label` under the lock.
  template <class F>
  Result<> change(std::string_view label, F fn);

  std::recursive_mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<Event> events_;
  std::vector<int> exit_requests_;
  std::vector<int> default_exits_;
  int restarts_ = 0;
  std::vector<std::string> opened_;
  std::optional<TraySpec> tray_;

  // The main thread and its queue.
  void main_loop();
  std::mutex main_mu_;
  std::condition_variable main_cv_;
  std::deque<std::function<void()>> main_tasks_;
  std::uint64_t main_posted_ = 0;
  std::uint64_t main_done_ = 0;
  bool main_stopping_ = false;
  std::thread main_thread_;  // last: started once everything above exists
};

}  // namespace nolva::shell
