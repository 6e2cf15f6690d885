#include "tray/tray.hpp"

#include <mutex>
#include <thread>

#include "log/logging.hpp"
#include "commands/agent_stage/agent_stage.hpp"
#include "menu/menu.hpp"
#include "shell/icons.hpp"

namespace nolva::tray {

namespace {

std::mutex g_signals_mu;
FocusSignals g_signals;

FocusSignals signals() {
  std::lock_guard lock(g_signals_mu);
  return g_signals;
}

bool is_auxiliary(const std::string& label) {
  return label == shell::kAgentStageWindow || label == shell::kBrowserPopoutWindow;
}

}  // namespace

void set_focus_signals(FocusSignals s) {
  std::lock_guard lock(g_signals_mu);
  g_signals = std::move(s);
}

shell::Result<> setup_tray(shell::Shell& sh) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "NolvaAI Desktop — 运行中";
  spec.png = std::string(shell::tray_icon_png());
  spec.icon_is_template = true;
  spec.menu_on_left_click = false;
  spec.menu = {{"show", "显示主窗口", true}, {"quit", "退出", true}};
  spec.on_menu_item = [&sh](const std::string& id) {
    if (id == "show") {
      menu::show_main_window(sh);
    } else if (id == "quit") {
      logging::get("tray")->info("User requested quit from tray");
      menu::deferred_exit(sh);
    }
  };
  spec.on_left_click = [&sh] { menu::show_main_window(sh); };
  if (auto r = sh.create_tray(spec); !r) return r;
  logging::get("tray")->info("System tray initialized — close button will minimize to tray");
  return {};
}

void install(shell::Shell& sh) {
  if (auto r = setup_tray(sh); !r) {
    logging::get("boot::window")
        ->warn(
            "Failed to setup system tray — X button will exit the app instead of hiding to tray "
            "error={}",
            r.error());
    sh.set_tray_available(false);
    return;
  }
  sh.set_tray_available(true);
}

void handle_window_event(shell::Shell& sh, const std::string& label, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const auto log = logging::get("boot::window");
  if (is_auxiliary(label)) {
    if (event.kind() == Kind::CloseRequested) {
      if (auto pos = sh.outer_position(label)) {
        commands::agent_stage::remember_position(sh, label, pos->x, pos->y);
      }
    }
    return;
  }
  if (event.kind() == Kind::FocusGained) {
    if (auto s = signals(); s.app_foreground) s.app_foreground();
    return;
  }
  if (event.kind() != Kind::CloseRequested) return;

  if (sh.tray_available().value_or(false)) {
    event.prevent_close();
    if (auto r = sh.hide(label); !r) log->warn("Failed to hide window error={}", r.error());
    if (auto s = signals(); s.app_background) s.app_background();
    log->debug("Window hidden — agent runtime continues (app_background emitted)");
    return;
  }
  log->info("Close requested but tray is unavailable — exiting app to avoid orphaned backend");
  auto r = sh.run_on_main([&sh] { sh.request_exit(0); });
  if (!r) {
    log->warn(
        "run_on_main_thread for window close exit failed; falling back to delayed exit error={}",
        r.error());
    std::thread([&sh] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sh.request_exit(0);
    }).detach();
  }
}

}  // namespace nolva::tray
