#pragma once

// Internals shared by the GTK shell's source files. Everything here is touched on
// the main thread only, except where a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.hpp"

namespace nolva::shell {

struct GtkWindowState {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string nonce;
  // An address the shell itself loaded into the window; navigation to it passes.
  std::string shell_loaded_uri;
  int loads_finished = 0;
  GtkShell::Impl* impl = nullptr;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  const AssetTable& assets;
  Hooks hooks;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;

  std::mutex schemes_mu;  // guards schemes
  std::map<std::string, SchemeHandler, std::less<>> schemes;

  std::map<std::string, std::unique_ptr<GtkWindowState>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  std::atomic<bool> ended{false};  // the loop has quit; nothing posted will run
  int exit_code = 0;
  bool restart = false;  // the default exit starts the process anew

  // The tray, when one was made.
  GObject* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::unique_ptr<TraySpec> tray;

  Impl(const AssetTable& a, Hooks h) : assets(a), hooks(std::move(h)) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Queues `fn` for the main thread; it never runs inside the call.
  void post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for its result; runs it inline when
  // called there. Gives `timeout_value` if the main thread does not answer.
  template <class R>
  R sync(std::function<R()> fn, R timeout_value) {
    if (on_main_thread()) return fn();
    if (ended.load()) return timeout_value;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return timeout_value;
    }
    return future.get();
  }

  GtkWindowState* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void exit_requested(std::optional<int> code);
  // The close path shared by the user's close and request_close: true when the
  // hook prevented the close.
  bool close_requested(GtkWindowState& w);
  void window_destroyed(GtkWindowState* w);

  void handle_message(GtkWindowState& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_plugin(GtkWindowState& w, const std::string& name, const boost::json::object& args,
                     const Reply& reply);
};

}  // namespace nolva::shell
