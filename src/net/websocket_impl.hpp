#pragma once

// Internal to src/net: the Beast side of WebSocket, shared by the server upgrade and the
// client. Only net's own sources include this header.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "net/websocket.hpp"

namespace nolva::net {

namespace detail {

// A first-come-first-served lock for one strand: the coroutine holding it is the only
// one writing to the stream. Confined to the strand, so it needs no atomics.
class StrandFifo {
 public:
  class Guard {
   public:
    explicit Guard(StrandFifo* fifo) : fifo_(fifo) {}
    Guard(Guard&& other) noexcept : fifo_(std::exchange(other.fifo_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (fifo_) fifo_->release();
    }

   private:
    StrandFifo* fifo_;
  };

  // Callers must not be cancellable while they wait: the waiter's timer is only ever
  // woken by release(), which hands the lock over without letting anyone barge in.
  boost::asio::awaitable<Guard> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return Guard(this);
    }
    boost::asio::steady_timer turn(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    waiters_.push_back(&turn);
    boost::system::error_code ec;
    co_await turn.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return Guard(this);
  }

 private:
  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto* next = waiters_.front();
    waiters_.pop_front();
    next->cancel();
  }

  bool busy_ = false;
  std::deque<boost::asio::steady_timer*> waiters_;
};

}  // namespace detail

// The connection behind a WebSocket. The coroutine members run on the stream's strand.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  virtual ~Impl() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::awaitable<std::optional<WsMessage>> read() = 0;
  virtual boost::asio::awaitable<void> send(std::string data, bool binary) = 0;
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // From any thread: sends 1001 "going away" after the queued writes and drops the
  // connection if that has not finished within `grace`.
  virtual void shutdown(std::chrono::seconds grace) = 0;

  std::atomic<bool> open{true};
  std::atomic<int> peer_close_code{-1};
};

template <class Stream>
class StreamWebSocket final : public WebSocket::Impl {
 public:
  StreamWebSocket(boost::beast::websocket::stream<Stream> ws, const WebSocketOptions& options)
      : ws_(std::move(ws)), grace_timer_(ws_.get_executor()) {
    namespace websocket = boost::beast::websocket;
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = options.handshake_timeout;
    timeout.idle_timeout = options.idle_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(options.max_message_size);
  }

  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }

  // Server side: answers the upgrade request.
  boost::asio::awaitable<void> accept(
      boost::beast::http::request<boost::beast::http::string_body> request) {
    boost::system::error_code ec;
    co_await ws_.async_accept(request, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      open = false;
      throw WebSocketError("WebSocket handshake failed: " + ec.message());
    }
  }

  // Client side: sends the upgrade request with `headers` added.
  boost::asio::awaitable<void> handshake(std::string host, std::string target, Headers headers) {
    namespace websocket = boost::beast::websocket;
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& request) {
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    websocket::response_type response;
    boost::system::error_code ec;
    co_await ws_.async_handshake(response, host, target,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      open = false;
      std::string message = "WebSocket handshake failed: " + ec.message();
      if (response.result_int() != 0) {
        message += " (HTTP " + std::to_string(response.result_int()) + ")";
      }
      throw WebSocketError(message);
    }
  }

  boost::asio::awaitable<std::optional<WsMessage>> read() override {
    namespace asio = boost::asio;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_return WsMessage{boost::beast::buffers_to_string(buffer.data()), ws_.got_binary()};
    }
    if (ec == boost::beast::websocket::error::closed) {
      peer_close_code = ws_.reason().code;
    }
    const bool was_open = open.exchange(false);
    // A cancelled read leaves the stream unusable; the peer still gets a close frame.
    if (was_open && ec == asio::error::operation_aborted && ws_.is_open()) {
      shutdown(std::chrono::seconds(3));
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> send(std::string data, bool binary) override {
    namespace asio = boost::asio;
    auto guard = co_await fifo_.acquire();
    if (!open || close_sent_ || !ws_.is_open()) throw WebSocketError("the WebSocket is closed");
    ws_.binary(binary);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      open = false;
      throw WebSocketError("WebSocket write failed: " + ec.message());
    }
  }

  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    namespace asio = boost::asio;
    auto guard = co_await fifo_.acquire();
    if (close_sent_ || !ws_.is_open()) co_return;
    close_sent_ = true;
    boost::system::error_code ec;
    co_await ws_.async_close(boost::beast::websocket::close_reason(
                                 static_cast<boost::beast::websocket::close_code>(code), reason),
                             asio::redirect_error(asio::use_awaitable, ec));
    open = false;
  }

  void shutdown(std::chrono::seconds grace) override {
    namespace asio = boost::asio;
    auto self = std::static_pointer_cast<StreamWebSocket>(shared_from_this());
    asio::co_spawn(
        executor(),
        [self, grace]() -> asio::awaitable<void> {
          if (self->shutting_down_) co_return;
          self->shutting_down_ = true;
          self->grace_timer_.expires_after(grace);
          self->grace_timer_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
            if (auto s = weak.lock(); s && !ec) s->abort();
          });
          co_await self->close(1001, "going away");
          self->grace_timer_.cancel();
        },
        asio::detached);
  }

 private:
  void abort() {
    open = false;
    boost::beast::get_lowest_layer(ws_).close();
  }

  boost::beast::websocket::stream<Stream> ws_;
  detail::StrandFifo fifo_;
  boost::asio::steady_timer grace_timer_;
  bool close_sent_ = false;
  bool shutting_down_ = false;
};

namespace detail {

struct AcceptedWebSocket {
  std::shared_ptr<WebSocket> socket;
  std::weak_ptr<WebSocket::Impl> impl;
};

// Answers the upgrade `request` on `stream` (whose executor is the connection's strand).
// Throws WebSocketError when the handshake fails.
boost::asio::awaitable<AcceptedWebSocket> accept_websocket(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request,
    const WebSocketOptions& options);

}  // namespace detail

}  // namespace nolva::net
