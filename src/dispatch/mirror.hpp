#pragma once

// The conversation mirror: a "message." task that came from the platform (polled or
// forwarded by a timer or the system) is written into the local conversation view —
// one customer-service conversation row, one peer message row keyed by the message id so
// a repeat is stored once — and announced to the front-end as NewMessage and
// ConversationUpdated on "global". Tasks the platform socket delivers (shown by the
// socket itself) and internal tasks are left alone.

#include "db/pool.hpp"
#include "dispatch/types.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::dispatch {

// Runs on the blocking pool. Never throws: failures are logged and the mirror goes on
// as far as it can.
void mirror_message_to_ui(const DispatchTask& task, const db::DbPool& business,
                          ws::WsManager* hub);

}  // namespace nolva::dispatch
