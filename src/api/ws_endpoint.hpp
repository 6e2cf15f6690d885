#pragma once

#include <memory>

#include "api/router.hpp"
#include "net/websocket.hpp"

namespace nolva::api::ws {

// Route GET /ws: upgrades and serves the connection until it ends.
boost::asio::awaitable<Reply> ws_handler(Call& call);

// One /ws connection: every "global" hub message goes out as a text frame; the client's
// actions are carried out one at a time, their answers sent to this connection only.
// Returns when the client has gone.
boost::asio::awaitable<void> handle_ws(std::shared_ptr<net::WebSocket> socket, ApiState state);

}  // namespace nolva::api::ws
