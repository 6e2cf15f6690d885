#pragma once

// Plugs the dispatch pipeline into the running application: one dispatch service (queue,
// router, intake and their background loops) per mounted account.

#include <memory>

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

}  // namespace nolva::app
