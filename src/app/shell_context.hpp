#pragma once

#include <functional>
#include <optional>

#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace nolva::app {

// What the shell is built from: identity, the main window and the embedded
// front-end.
struct ShellContext {
  shell::SemVer version;
  shell::WindowSpec main_window;
  const shell::AssetTable* assets = nullptr;
};

// Assembles the context from the constants of the executable.
ShellContext build_shell_context();

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. Returns false
// after writing one line to standard error when `fn` threw; throws
// std::system_error when the thread cannot be created.
bool run_on_context_thread(const std::function<void()>& fn);

}  // namespace nolva::app
