#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "net/websocket.hpp"

namespace nolva::net {

// One request as the server received it.
struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, e.g. "/a%20b?x=1"
  std::string path;    // percent-decoded path, e.g. "/a b"
  // Percent-decoded query parameters in their order ("+" reads as a space, as forms send it).
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  std::string peer_address;  // e.g. "127.0.0.1"
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;  // the port the request came in on

  // Case-insensitive; the first match wins.
  std::optional<std::string_view> header(std::string_view name) const;
  // The first parameter with that exact name.
  std::optional<std::string_view> query_param(std::string_view name) const;
};

class Connection;

// A request and the means to answer it, handed to the handler. It belongs to the
// handler's coroutine: call its operations from that coroutine only (they run on the
// connection's strand). Exactly one answer per exchange: respond(), a stream, or a
// WebSocket upgrade. A second answer throws std::logic_error.
class HttpExchange {
 public:
  HttpExchange(Connection& connection, ServerRequest request);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const ServerRequest& request() const { return request_; }

  // A whole response. Content-Length is set from the body.
  boost::asio::awaitable<void> respond(int status, Headers headers, std::string body);

  // A response whose body follows in pieces (chunked transfer encoding; server-sent
  // events use this with "Content-Type: text/event-stream"). write() sends each piece
  // at once; end() finishes the body. A stream the handler leaves open is ended for it.
  // write() throws when the client has gone.
  boost::asio::awaitable<void> begin_stream(int status, Headers headers);
  boost::asio::awaitable<void> write(std::string_view chunk);
  boost::asio::awaitable<void> end();

  // Whether the request asks to become a WebSocket.
  bool is_websocket_upgrade() const;
  // Completes the upgrade. The connection then belongs to the returned WebSocket; the
  // server closes it when it stops. Throws std::logic_error when the request is no
  // upgrade, WebSocketError when the handshake fails.
  boost::asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(
      WebSocketOptions options = {});

  // Whether an answer has started (a response, a stream or an upgrade).
  bool answered() const { return state_ != State::Open; }

 private:
  friend class Connection;
  enum class State { Open, Responded, Streaming, StreamEnded, Upgraded };
  void claim(State next);

  Connection& connection_;
  ServerRequest request_;
  State state_ = State::Open;
};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// A whole answer the server sends by itself, then closing the connection.
struct Refusal {
  int status = 400;
  Headers headers;
  std::string body;
};

// Decides on a request from its head alone (the body is empty), before any of the body
// is read: nullopt admits it. Called on the connection's strand; must not block.
using RequestScreen =
    std::function<std::optional<Refusal>(const ServerRequest& head, bool websocket_upgrade)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses; read it with port()
  // Larger request bodies are refused with 413 and the connection is closed.
  std::size_t max_body_size = 2 * 1024 * 1024;
  // When set, chooses the limit for each request from its decoded path instead (route
  // groups with larger uploads). Called on the connection's strand; must not block.
  std::function<std::size_t(const std::string& path)> body_limit_for;
  std::size_t max_header_size = 64 * 1024;
  // The answer to a body over the limit.
  Refusal body_too_large{413, {{"Content-Type", "text/plain; charset=utf-8"}}, "Payload Too Large"};
  // When set, every request passes it before its body is read; a refused request is
  // answered with the refusal and its connection closed.
  RequestScreen screen;
  // A connection is untrusted until a request on it has passed the screen (or, without a
  // screen, until its first request head has arrived). Untrusted connections are bounded
  // more tightly than all connections: when a new one would exceed either bound, the
  // oldest untrusted connection is closed, so that a client that passes the screen can
  // always connect. Only when every open connection is trusted and the total bound is
  // reached are new connections closed at once.
  std::size_t max_connections = 4096;
  std::size_t max_untrusted_connections = 256;
  // How long an untrusted connection may take to deliver a request head.
  std::chrono::seconds untrusted_timeout{10};
  // A kept-alive connection that sends no new request for this long is closed.
  std::chrono::seconds idle_timeout{120};
  // Bound on receiving one request once its first byte has arrived.
  std::chrono::seconds request_timeout{60};
  // How long a WebSocket gets to finish its close handshake when the server stops.
  std::chrono::seconds stop_grace{3};
};

// An HTTP/1.1 server. Each connection is served by one coroutine on its own strand of
// the given executor; requests on a connection are handled one after another
// (keep-alive), connections in parallel. A handler that throws before answering
// gets a 500 for its client; the server goes on.
// Thread-safety: start() and stop() may be called from any thread.
// Lifetime: handlers still finishing after stop() may run until their connections end;
// what the handler refers to must outlive that (stop the io_context or let it drain).
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, HttpHandler handler,
             HttpServerOptions options = {});
  // Stops the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens, then accepts in the background. Throws boost::system::system_error
  // when the address cannot be bound.
  void start();
  // The bound port, once started.
  std::uint16_t port() const;
  // Closes the listener, closes idle connections, sends 1001 "going away" to open
  // WebSockets (dropping them after stop_grace) and delivers terminal cancellation
  // to running handlers, whose connections close when they return. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolva::net
