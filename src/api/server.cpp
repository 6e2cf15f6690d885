#include "api/server.hpp"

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

}  // namespace

ApiServer::ApiServer(boost::asio::any_io_executor executor, ApiState state, Router router)
    : shared_(std::make_shared<const Shared>(Shared{std::move(state), std::move(router)})) {
  net::HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.body_limit_for = [shared = shared_](const std::string& path) {
    return shared->router.body_limit_for(path);
  };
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
