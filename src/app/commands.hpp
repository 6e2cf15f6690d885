#pragma once

#include <memory>

#include "boot/session.hpp"
#include "shell/command_registry.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// Fills the registry with the program's IPC commands. Account switches build the new
// account through `run_on_main` with `services`. Commands that need the service
// container reach it through `state`, which start-up fills at its end; until then
// they answer that the state is not ready. Subsystems that do not exist yet register
// theirs here when they arrive (see the marked points).
void register_all_commands(shell::CommandRegistry& registry,
                           std::shared_ptr<const state::StateManager> state,
                           boot::session::SessionServices services,
                           boot::session::RunOnMain run_on_main);

}  // namespace nolva::app
