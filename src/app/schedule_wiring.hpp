#pragma once

// Plugs the agent scheduler into the running application: one scheduler per mounted
// account (after its dispatch service, firing into its intake, held while signed out),
// the `self_schedule` tool of the account's chat agents, and the trigger that runs a
// scheduled chat turn in a conversation.

#include <memory>
#include <optional>

#include "agent/tools/tool.hpp"
#include "boot/session.hpp"
#include "schedule/scheduler.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// Registers the scheduler with every account the session builds.
boot::session::ServiceRegistrar schedule_service_registrar();

// The `self_schedule` tool of `mounted`: it finds the account's scheduler at each call.
std::shared_ptr<agent::tools::Tool> self_schedule_tool(const state::MountedAccount& mounted);

// The scheduler handle of the account mounted in `session`, while its loop runs.
std::optional<schedule::SchedulerHandle> current_scheduler(const state::SessionSlot& session);

}  // namespace nolva::app
