#include "app/api_config.hpp"

#include <atomic>
#include <mutex>

namespace nolva::app {

namespace {
std::mutex g_mu;  // guards the one write
ApiSecurity g_pair;
std::atomic<bool> g_ready{false};
}  // namespace

bool publish_api_security(ApiSecurity pair) {
  std::lock_guard lock(g_mu);
  if (g_ready.load()) return false;
  g_pair = std::move(pair);
  g_ready.store(true, std::memory_order_release);
  return true;
}

std::optional<ApiSecurity> api_security() {
  // Written once before the flag is raised, never after: readers take no lock.
  if (!g_ready.load(std::memory_order_acquire)) return std::nullopt;
  return g_pair;
}

void register_api_config_command(shell::CommandRegistry& registry) {
  registry.add_sync("get_api_config", [](const shell::CommandCall&) -> shell::CommandOutcome {
    const auto pair = api_security();
    if (!pair) return std::unexpected(std::string("API server not ready yet"));
    return boost::json::object{{"port", pair->port}, {"token", pair->token}};
  });
}

}  // namespace nolva::app
