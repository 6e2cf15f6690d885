#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_connect.hpp"
#include "net/websocket_impl.hpp"

namespace nolva::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

asio::ssl::context& client_tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> open_tls_client(beast::tcp_stream stream,
                                                            ClientTarget target, Headers headers,
                                                            WebSocketOptions options) {
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), client_tls_context());
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    throw WebSocketError("cannot set the TLS server name for " + target.host);
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw WebSocketError("TLS handshake with " + target.host + " failed: " + ec.message());
  beast::get_lowest_layer(tls).expires_never();
  auto impl = std::make_shared<StreamWebSocket<beast::ssl_stream<beast::tcp_stream>>>(
      beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>(std::move(tls)), options);
  co_await impl->handshake(target.host_header, target.target, std::move(headers));
  co_return std::make_shared<WebSocket>(impl);
}

}  // namespace nolva::net::detail
