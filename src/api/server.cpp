#include "api/server.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace nolva::api {

struct ApiServer::Shared {
  ApiState state;
  Router router;
};

namespace {

// Holds the router and state in the coroutine frame: a request still finishing after
// stop() keeps them alive.
boost::asio::awaitable<void> serve_one(std::shared_ptr<const void> keep, const Router& router,
                                       const ApiState& state, net::HttpExchange& exchange) {
  co_await router.serve(exchange, state);
}

// Connection bounds from the descriptors this process may open: half of them at most
// for the API (the rest is for databases, files and child processes), untrusted ones half
// of that. Room enough that idle untrusted connections are held (until their time-out)
// rather than churned, since every eviction invites a reconnect.
void bound_connections(net::HttpServerOptions& options) {
  rlimit limit{};
  std::size_t soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    soft = static_cast<std::size_t>(limit.rlim_cur);
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    soft = 1 << 16;
  }
  options.max_connections = std::clamp<std::size_t>(soft / 2, 32, 16384);
  options.max_untrusted_connections =
      std::clamp<std::size_t>(options.max_connections / 2, 8, 8192);
}

}  // namespace

ApiServer::ApiServer(boost::asio::any_io_executor executor, ApiState state, Router router)
    : shared_(std::make_shared<const Shared>(Shared{std::move(state), std::move(router)})) {
  net::HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.body_limit_for = [shared = shared_](const std::string& path) {
    return shared->router.body_limit_for(path);
  };
  options.screen = [shared = shared_](const net::ServerRequest& head, bool upgrade) {
    return shared->router.screen(head, upgrade, shared->state);
  };
  options.body_too_large = Router::body_too_large();
  options.untrusted_timeout = std::chrono::seconds(10);
  bound_connections(options);
  server_ = std::make_unique<net::HttpServer>(
      std::move(executor),
      [shared = shared_](net::HttpExchange& exchange) {
        return serve_one(shared, shared->router, shared->state, exchange);
      },
      std::move(options));
  server_->start();
}

ApiServer::~ApiServer() { stop(); }

std::uint16_t ApiServer::port() const { return server_->port(); }

void ApiServer::stop() { server_->stop(); }

}  // namespace nolva::api
