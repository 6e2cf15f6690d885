#pragma once

#include "api/router.hpp"

namespace nolva::api::observability {

// Call statistics of the mounted account since `since_ms` (default: 30 days back), the
// per-model, per-agent and per-tool lists cut to `limit` (default 20).
boost::asio::awaitable<Reply> stats(Call& call);

}  // namespace nolva::api::observability
