#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/command_registry.hpp"

namespace nolva::app {

// The loopback API's port and token, stored once by the HTTP server when it
// listens and only read afterwards.
struct ApiSecurity {
  uint16_t port = 0;
  std::string token;
};

// Stores the pair; false (and nothing changes) when it was stored before.
bool publish_api_security(ApiSecurity pair);
std::optional<ApiSecurity> api_security();

// "get_api_config" (synchronous): {"port","token"} or "API server not ready yet".
void register_api_config_command(shell::CommandRegistry& registry);

}  // namespace nolva::app
