#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "api/router.hpp"
#include "api/state.hpp"

namespace nolva::api {

// The loopback HTTP/WebSocket server: `router` over `state` on 127.0.0.1 with a port the
// system chooses, each request's body bounded by the router's limit for its path.
// Thread-safety: port() and stop() from any thread.
class ApiServer {
 public:
  // Binds and starts accepting. Throws boost::system::system_error when it cannot bind.
  ApiServer(boost::asio::any_io_executor executor, ApiState state, Router router);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t port() const;
  void stop();

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace nolva::api
