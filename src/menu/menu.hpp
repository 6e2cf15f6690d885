#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_registry.hpp"
#include "shell/shell.hpp"

namespace nolva::menu {

struct NavModule {
  std::string label;
  std::string path;
  bool operator==(const NavModule&) const = default;
};

struct RecentChat {
  std::string id;
  std::string title;
  bool operator==(const RecentChat&) const = default;
};

struct AccountItem {
  std::string id;
  std::string name;
  bool active = false;
  bool operator==(const AccountItem&) const = default;
};

// The argument `payload` of "menu_sync"; a member that is absent or null is not given.
struct MenuSyncPayload {
  std::optional<std::vector<NavModule>> modules;
  std::optional<std::vector<RecentChat>> recent_chats;
  std::optional<std::vector<AccountItem>> accounts;
  std::optional<std::map<std::string, bool>> enabled;
  std::optional<uint32_t> zoom;
};

// Reads a payload: unknown keys are ignored, a missing required member of an
// element or a wrong type anywhere fails the whole payload (std::invalid_argument
// with the reason).
MenuSyncPayload parse_menu_sync_payload(const boost::json::object& o);

// The menu model the front-end last handed over.
struct MenuState {
  std::vector<NavModule> modules;
  std::vector<RecentChat> recent_chats;
  std::vector<AccountItem> accounts;
  std::map<std::string, bool> enabled;
};
MenuState menu_state();

// The main window's zoom in percent (initially 100).
int32_t current_zoom();

// Routes one activated native-menu item by its id.
void handle_event(shell::Shell& shell, std::string_view id);
// Stores the model and applies a given zoom (clamped to 50..300) without
// sending "menu:zoom".
void menu_sync(shell::Shell& shell, const MenuSyncPayload& payload);
// Stores `pct` and applies it to the main window's web view.
void apply_zoom(shell::Shell& shell, int32_t pct);
// Broadcasts "menu:action" {kind, value}.
void emit_action(shell::Shell& shell, std::string_view kind, std::string_view value);
// Show, unminimize and focus the main window; a failing step does not stop the next.
void show_main_window(shell::Shell& shell);
// Asks the main thread to exit with code 0; when it cannot be reached, a detached
// thread asks 50 ms later.
void deferred_exit(shell::Shell& shell);

// Where "sys:open_logs" looks for the log directory.
void set_log_dir_source(std::function<std::filesystem::path()> source);

// Registers "menu_sync" (synchronous).
void register_commands(shell::CommandRegistry& registry);

}  // namespace nolva::menu
