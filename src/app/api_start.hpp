#pragma once

#include <cstdint>
#include <filesystem>

#include "api/state.hpp"
#include "boot/session.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// The environment variable naming the file that receives {"port":…,"token":…} once the
// API listens (end-to-end tests read it; nothing else of the product depends on it).
inline constexpr const char* kApiInfoFileEnv = "NOLVAAI_API_INFO_FILE";

// Starts the loopback API on the global runtime: 127.0.0.1, a port the system chooses,
// a fresh random token; publishes both for get_api_config and, when kApiInfoFileEnv is
// set, writes them to that file (mode 0600). Returns the port. Throws when the socket
// cannot be bound. The server lives until the process ends.
std::uint16_t start_api(api::ApiState state);

// The state the app can fill today: configuration, hub, token. Accessors of the account
// session join when it exists.
api::ApiState default_api_state();

// default_api_state() over the container's configuration, whose routes reach the account mounted in
// `app`'s session slot at request time, so an account switch needs no new server. The
// sign-in routes share `app`'s platform client and account manager, keep their secrets
// in the process's credential store and build account databases through `run_on_main`
// (the shell's main thread); the signed-in identity the other routes read comes from
// that same manager.
// Without `run_on_main` a sign-in is refused its account mount.
api::ApiState api_state_from(const state::AppState& app, boot::session::RunOnMain run_on_main = {});

// Writes {"port":…,"token":…} to `path`, readable by the owner only.
void write_api_info_file(const std::filesystem::path& path, std::uint16_t port,
                         const std::string& token);

}  // namespace nolva::app
