#pragma once

#include <functional>
#include <memory>

#include "account/session.hpp"
#include "shell/command_registry.hpp"

namespace nolva::commands::account {

struct AccountSources {
  // The account session once start-up has handed it over; throws
  // std::runtime_error("application state is not ready yet") before.
  std::function<std::shared_ptr<::nolva::account::AccountSession>()> session;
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
