#include "net/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "net/websocket_connect.hpp"
#include "net/websocket_impl.hpp"

namespace nolva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Writes and closes must not be cancelled half-way through the FIFO (see StrandFifo),
// so they are spawned without the caller's cancellation slot.
auto uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_->open) impl_->shutdown(std::chrono::seconds(3));
}

asio::awaitable<std::optional<WsMessage>> WebSocket::read() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->executor(), impl->read(), asio::use_awaitable);
}

asio::awaitable<void> WebSocket::write_text(std::string text) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->executor(), impl->send(std::move(text), false), uncancellable());
}

asio::awaitable<void> WebSocket::write_binary(std::string data) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->executor(), impl->send(std::move(data), true), uncancellable());
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->executor(), impl->close(code, std::move(reason)), uncancellable());
}

bool WebSocket::is_open() const { return impl_->open; }

std::optional<std::uint16_t> WebSocket::peer_close_code() const {
  const int code = impl_->peer_close_code;
  if (code < 0) return std::nullopt;
  return static_cast<std::uint16_t>(code == 0 ? 1005 : code);
}

namespace detail {

asio::awaitable<AcceptedWebSocket> accept_websocket(
    beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
    const WebSocketOptions& options) {
  // The WebSocket keeps its own time-outs; the HTTP ones must not cut it off.
  stream.expires_never();
  auto impl = std::make_shared<StreamWebSocket<beast::tcp_stream>>(
      beast::websocket::stream<beast::tcp_stream>(std::move(stream)), options);
  co_await impl->accept(std::move(request));
  co_return AcceptedWebSocket{std::make_shared<WebSocket>(impl), impl};
}

asio::awaitable<std::shared_ptr<WebSocket>> open_plain_client(beast::tcp_stream stream,
                                                              ClientTarget target, Headers headers,
                                                              WebSocketOptions options) {
  stream.expires_never();
  auto impl = std::make_shared<StreamWebSocket<beast::tcp_stream>>(
      beast::websocket::stream<beast::tcp_stream>(std::move(stream)), options);
  co_await impl->handshake(target.host_header, target.target, std::move(headers));
  co_return std::make_shared<WebSocket>(impl);
}

}  // namespace detail

}  // namespace nolva::net
