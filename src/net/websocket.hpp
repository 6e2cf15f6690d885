#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "error/error.hpp"
#include "net/http_client.hpp"

namespace nolva::net {

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct WebSocketOptions {
  // A larger incoming message fails the connection with close code 1009.
  std::size_t max_message_size = 16 * 1024 * 1024;
  // While a read is pending, a ping goes out after half of this with nothing heard
  // from the peer, and the connection is dropped when all of it passes.
  std::chrono::seconds idle_timeout{60};
  // Bounds the opening and the closing handshakes.
  std::chrono::seconds handshake_timeout{30};
};

// A write or connect that failed: the connection is gone or never came up (the
// network kind).
class WebSocketError : public Error {
 public:
  explicit WebSocketError(std::string message) : Error(ErrorKind::Network, std::move(message)) {}
};

// One WebSocket connection, server side (from HttpExchange::accept_websocket) or client
// side (from ws_connect). Every operation runs on the connection's own strand, so any
// coroutine on any thread may call them. Writes, pings and the close go through one FIFO
// queue: several coroutines may send at once and each message goes out whole, in the
// order the calls reached the connection. Reads are for one reader at a time.
// Pings from the peer are answered while a read is pending.
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Closes the connection (1001 "going away") if it is still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message, or nullopt once the connection has closed for any reason (close
  // frame, lost connection, oversize message, idle time-out, cancellation of this read).
  boost::asio::awaitable<std::optional<WsMessage>> read();
  // Throw WebSocketError when the connection is closed or fails during the write.
  boost::asio::awaitable<void> write_text(std::string text);
  boost::asio::awaitable<void> write_binary(std::string data);
  // Sends a close frame after the writes queued before it. A pending read then sees
  // the peer's answer and returns nullopt. Closing twice is harmless.
  boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});

  bool is_open() const;
  // The close code the peer sent, once it has (1005 when its frame carried none).
  std::optional<std::uint16_t> peer_close_code() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a client connection to a ws:// or wss:// URL, sending `headers` with the
// upgrade request. Runs on the calling coroutine's executor (its own strand on it).
// wss:// verifies the server's certificate against the system store and its name.
// Throws WebSocketError when the URL is bad or the connection or handshake fails.
boost::asio::awaitable<std::shared_ptr<WebSocket>> ws_connect(std::string url, Headers headers = {},
                                                              WebSocketOptions options = {});

}  // namespace nolva::net
