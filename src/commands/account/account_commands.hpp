#pragma once

#include <functional>
#include <memory>

#include "boot/session.hpp"
#include "shell/command_registry.hpp"
#include "state/app_state.hpp"

namespace nolva::commands::account {

struct AccountSources {
  // Where the container is handed over at the end of start-up.
  std::shared_ptr<const state::StateManager> state;
  boot::session::SessionServices services;
  // Runs right before the shell is asked to restart, so that the exit policy lets the
  // restart through.
  std::function<void()> before_restart;
};

// "list_accounts", "get_active_account_id", "set_active_account" (`id`),
// "mount_account" (`accountId`), "unmount_account" (asynchronous) and
// "request_restart" (synchronous, on the main thread). The switch builds the new
// session on the shell's main thread; the other account work runs on the runtime.
void register_commands(shell::CommandRegistry& registry, AccountSources sources);

}  // namespace nolva::commands::account
