#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/state.hpp"
#include "error/app_error.hpp"
#include "net/http_server.hpp"

namespace nolva::api {

// A route's answer. The router adds the CORS headers.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no body type (404, 405, preflight)
  std::string body;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

Reply json_reply(const boost::json::value& body, int status = 200);
Reply text_reply(int status, std::string body);
// The HTTP form of an AppError: its status and {"error":true,"message":…}.
Reply error_reply(const AppError& error);

// One request as a route handler sees it.
struct Call {
  net::HttpExchange& exchange;
  const ApiState& state;
  // One-segment path parameters (":name" in the route's path) in path order.
  std::vector<std::pair<std::string, std::string>> params;

  const net::ServerRequest& request() const { return exchange.request(); }
  std::optional<std::string_view> param(std::string_view name) const;
};

// Handlers answer a Reply or throw; an AppError becomes its HTTP form, anything else
// the Other kind with the exception's text. A handler that answers the exchange itself
// (a WebSocket upgrade) returns any Reply; it is not sent.
using Handler = std::function<boost::asio::awaitable<Reply>(Call&)>;

}  // namespace nolva::api
