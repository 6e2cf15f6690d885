#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.hpp"
#include "api/state.hpp"
#include "net/http_server.hpp"

namespace nolva::api {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyLimit = 50 * 1024 * 1024;   // chat and files
inline constexpr std::size_t kPipelineBodyLimit = 8 * 1024 * 1024;  // JS pipelines

// Routes by method and path, with nested groups under path prefixes. Paths are split
// at "/"; a segment ":name" matches any one segment. A group's "/" route answers on
// the prefix itself.
class Router {
 public:
  Router& route(std::string method, std::string path, Handler handler);
  // Mounts `group`'s routes under `prefix`; `body_limit` (when not 0) bounds the
  // request bodies of every path under the prefix.
  Router& nest(std::string_view prefix, const Router& group, std::size_t body_limit = 0);

  // The body limit of a request path: the limit of the longest nested prefix that has
  // one, else kDefaultBodyLimit. Cheap; called by the server before reading a body.
  std::size_t body_limit_for(std::string_view path) const;

  // Decides on a request from its head, before its body is read: a Host that is not
  // this loopback server and a WebSocket upgrade from an outside web page get 403, a
  // missing or wrong token 401 (OPTIONS preflights pass to serve()). nullopt admits it.
  std::optional<net::Refusal> screen(const net::ServerRequest& head, bool websocket_upgrade,
                                     const ApiState& state) const;

  // The answer to a body over its route's limit.
  static net::Refusal body_too_large();

  // Answers one exchange: CORS preflight, token check, route (404/405 when none).
  // Every answer carries the CORS headers.
  boost::asio::awaitable<void> serve(net::HttpExchange& exchange, const ApiState& state) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::size_t>> limits_;
};

// The whole loopback API over `state`: every route group built so far under its prefix,
// the per-group body limits and "/ws".
Router create_router();

}  // namespace nolva::api
