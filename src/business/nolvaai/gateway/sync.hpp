#pragma once

// The background gateway sync of a mounted account: a gateway key, the gateway's models
// as the account's gateway instances and the cached catalogue, each put in effect as it is
// saved. It never delays or fails a mount: its outcome is only logged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "business/nolvaai/gateway/client.hpp"

namespace nolva::business::nolvaai::gateway {

// The key in the settings, else a freshly minted one saved into them.
boost::asio::awaitable<std::string> ensure_gateway_key(
    const platform::http::PlatformHttpClient& http, const std::filesystem::path& dir,
    const ModelSettingsIo& io);

// Key, models (with one re-mint when the gateway rejects the key), instances saved, then
// the catalogue and price list cached and the cache laid over the model catalogue. Each
// change of the settings is one update of them: a change others make meanwhile survives.
// Returns the number of gateway instances.
boost::asio::awaitable<std::size_t> sync_gateway_instances(
    const platform::http::PlatformHttpClient& http, std::string gateway_base,
    std::filesystem::path dir, ModelSettingsIo io);

// The account the sync started for: its data directory and whatever keeps it alive.
struct MountedRef {
  std::shared_ptr<const void> keep_alive;
  std::filesystem::path data_dir;
};

// What the boot sync reads of the shared state and how it puts a result in effect. Each
// accessor takes its own lock only long enough to copy a value; none is held across a
// network call.
struct BootSyncContext {
  // isAuthenticated and a token present.
  std::function<boost::asio::awaitable<bool>()> signed_in;
  // `gateway_base` of the platform settings, as written.
  std::function<boost::asio::awaitable<std::string>()> gateway_base;
  // The mounted account, or none.
  std::function<std::optional<MountedRef>()> mounted;
  // A copy of the shared platform client.
  std::function<boost::asio::awaitable<platform::http::PlatformHttpClient>()> platform_client;
  // The mounted account's settings; their updates put the sync's changes in effect.
  ModelSettingsIo io;
};

// The sync itself, awaited (spawn_boot_sync runs it detached).
boost::asio::awaitable<void> run_boot_sync(BootSyncContext context);

// Starts the sync as a detached task and returns at once.
void spawn_boot_sync(boost::asio::any_io_executor executor, BootSyncContext context);

}  // namespace nolva::business::nolvaai::gateway
