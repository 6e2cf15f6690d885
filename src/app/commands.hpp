#pragma once

#include "config/shared_config.hpp"
#include "shell/command_registry.hpp"

namespace nolva::app {

// Fills the registry with the program's IPC commands. Subsystems that do not
// exist yet register theirs here when they arrive (see the marked points).
void register_all_commands(shell::CommandRegistry& registry);

// The configuration the running process holds.
config::SharedConfig& shared_config();

}  // namespace nolva::app
