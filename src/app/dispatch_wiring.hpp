#pragma once

// Plugs the dispatch pipeline into the running application: one dispatch service (queue,
// router, intake and their background loops) per mounted account.

#include <memory>

#include "agent/tools/registry.hpp"
#include "api/chat/driver.hpp"
#include "api/state.hpp"
#include "boot/session.hpp"
#include "dispatch/service.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// Registers the dispatch service with every account the session builds.
boot::session::ServiceRegistrar dispatch_service_registrar();

// The running dispatch service of the account mounted in `session`, or null.
std::shared_ptr<dispatch::DispatchService> current_dispatch_service(const state::SessionSlot& session);

// The non-waiting sender the routes use to offer a task to the account's intake.
api::DispatchSender dispatch_sender_of(std::shared_ptr<dispatch::DispatchService> service);

// Offers the account's dispatch pipeline to its agents: `agent_emit` and `dispatch_ops`
// in `tools`, reaching the account's dispatch service while it runs (until then, and
// after it stopped, their sending and cancelling items answer "not yet ready").
void offer_dispatch_tools(agent::tools::ToolRegistry& tools, const state::MountedAccount& mounted);

// What a chat stop uses to withdraw the conversation's queued and running dispatches.
api::chat::DispatchCanceller chat_dispatch_canceller(const state::MountedAccount& mounted);

}  // namespace nolva::app
