#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "net/websocket.hpp"
#include "net/websocket_connect.hpp"

namespace nolva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

struct WsTarget {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, as sent in the request line
};

WsTarget parse_ws_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw WebSocketError("invalid WebSocket URL: " + url);
  WsTarget t;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::wss) {
    t.secure = true;
  } else if (scheme != boost::urls::scheme::ws) {
    throw WebSocketError("not a ws:// or wss:// URL: " + url);
  }
  // IPv6 literals come bracketed in URLs but are resolved bare.
  t.host = parsed->host_type() == boost::urls::host_type::ipv6
               ? parsed->host_ipv6_address().to_string()
               : std::string(parsed->encoded_host());
  if (t.host.empty()) throw WebSocketError("WebSocket URL without a host: " + url);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> ws_connect(std::string url, Headers headers,
                                                       WebSocketOptions options) {
  const WsTarget target = parse_ws_url(url);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The Host header carries the port unless it is the scheme's default.
  const bool default_port = target.port == (target.secure ? "443" : "80");
  const std::string host_header =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
      (default_port ? "" : ":" + target.port);

  beast::tcp_stream tcp(strand);
  try {
    tcp::resolver resolver(strand);
    const auto endpoints =
        co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    tcp.expires_after(options.handshake_timeout);
    co_await tcp.async_connect(endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw WebSocketError("cannot connect to " + url + ": " + e.code().message());
  }
  tcp.socket().set_option(tcp::no_delay(true));

  detail::ClientTarget client{target.host, host_header, target.target};
  if (target.secure) {
    co_return co_await detail::open_tls_client(std::move(tcp), std::move(client),
                                               std::move(headers), options);
  }
  co_return co_await detail::open_plain_client(std::move(tcp), std::move(client),
                                               std::move(headers), options);
}

}  // namespace nolva::net
