#pragma once

// The dispatch routes of the mounted account:
// - /api/dispatches: lifecycle records (history, in flight, recent, by agents, the trail
//   of one dispatch or trace, the model and tool cost of one dispatch) and the inject
//   route, which offers one task to the account's dispatch intake;
// - /api/queue: the persistent queue (list, backlog figures, one row, cancel).
// Failures answer an error status with the AppError body.

#include <chrono>

#include "api/router.hpp"

namespace nolva::api::dispatch {

// How long the inject route waits for room in the intake before it answers 503.
inline constexpr std::chrono::seconds kInjectWait{5};
// Upper bound of every listing's limit.
inline constexpr std::int64_t kMaxLimit = 1000;

Router dispatches_routes();
Router queue_routes();

}  // namespace nolva::api::dispatch
