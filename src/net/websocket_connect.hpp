#pragma once

// Internal to src/net: the client handshake, split by transport so that the plain and
// the TLS instantiations of the WebSocket stream compile in separate units.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

#include "net/websocket.hpp"

namespace nolva::net::detail {

struct ClientTarget {
  std::string host;         // name or address, without brackets; also the TLS server name
  std::string host_header;  // as sent in Host: with the port unless it is the default
  std::string target;       // path and query of the request line
};

// Upgrade a connected stream. Throw WebSocketError when the handshake fails.
boost::asio::awaitable<std::shared_ptr<WebSocket>> open_plain_client(
    boost::beast::tcp_stream stream, ClientTarget target, Headers headers,
    WebSocketOptions options);
boost::asio::awaitable<std::shared_ptr<WebSocket>> open_tls_client(boost::beast::tcp_stream stream,
                                                                   ClientTarget target,
                                                                   Headers headers,
                                                                   WebSocketOptions options);

}  // namespace nolva::net::detail
