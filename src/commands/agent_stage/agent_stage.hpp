#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_registry.hpp"
#include "shell/shell.hpp"

namespace nolva::commands::agent_stage {

// A remembered window position, physical pixels.
struct SavedPosition {
  int32_t x = 0;
  int32_t y = 0;
};

// Reads {"x":…,"y":…} (other keys ignored) or [x, y]; nothing else may follow.
std::optional<SavedPosition> parse_saved_position(std::string_view text);

// The position file of an auxiliary window, in the shell's application data
// directory; none for another label or without that directory.
std::optional<std::filesystem::path> position_file(shell::Shell& shell, std::string_view label);

// Stores a position; failures are logged at debug level, never reported.
void remember_position(shell::Shell& shell, std::string_view label, int32_t x, int32_t y);

// Where a window of `label` with the given logical size should open: where the
// window system puts it, centred, or at a logical point fitted onto the monitor
// that holds the remembered corner.
shell::Placement restored_position(shell::Shell& shell, std::string_view label, double width,
                                   double height);

// The pure part of restored_position, for a known saved point and monitor list.
shell::Placement fit_to_monitors(SavedPosition saved,
                                 const shell::Result<std::vector<shell::Monitor>>& monitors,
                                 double width, double height);

// Looks the tab up in the running built-in browser and sets its pinned-tab id to
// max(tab_id, 0); fails with
// "内置浏览器没在运行" when no built-in browser runs, or the lookup's error text.
using TabPinner = std::function<shell::Result<>(int64_t tab_id)>;
// The browser-bridge core, when it runs: its tab pinner. Registered by the
// browser subsystem; until then the bridge counts as not running.
void set_browser_bridge(std::function<std::optional<TabPinner>()> bridge);

// "open_agent_stage_window", "close_agent_stage_window",
// "open_browser_popout_window", "close_browser_popout_window" (synchronous) and
// "agent_stage_select_tab" (asynchronous).
void register_commands(shell::CommandRegistry& registry);

// The window specs, for the open commands and tests.
shell::WindowSpec agent_stage_spec();
shell::WindowSpec browser_popout_spec(std::optional<int64_t> tab_id);

}  // namespace nolva::commands::agent_stage
