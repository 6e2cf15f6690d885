#pragma once

#include <functional>
#include <string>

#include "shell/shell.hpp"

namespace nolva::tray {

// Builds the tray icon ("main", tooltip, the "show" and "quit" items, left click
// shows the main window). Fails with the shell's or the icon decoder's text.
shell::Result<> setup_tray(shell::Shell& shell);

// The last step of start-up: makes the tray and records whether one exists. Never
// fails; without a tray, closing the main window ends the application.
void install(shell::Shell& shell);

// Signals to the dispatch pipeline when the main window goes to the background
// (hidden to the tray) or gains focus. Unset until the account session exists;
// both must return at once.
struct FocusSignals {
  std::function<void()> app_background;
  std::function<void()> app_foreground;
};
void set_focus_signals(FocusSignals signals);

// The window hook: close-to-tray for the main window, exit without a tray,
// focus signals, and remembering where auxiliary windows were when they close.
void handle_window_event(shell::Shell& shell, const std::string& label, shell::WindowEvent& event);

}  // namespace nolva::tray
