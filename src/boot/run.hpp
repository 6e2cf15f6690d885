#pragma once

// The setup hook: brings the process from a loaded configuration to a handed-over
// service container. Steps whose subsystem is not part of this build are skipped with
// a log line naming them, so the log shows what this run does not provide.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "boot/session.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace nolva::boot::setup {

struct RunOptions {
  // This run's configuration; when absent it is loaded (load_config) with the
  // credential store of `services`.
  std::optional<config::AppConfig> config;
  session::SessionServices services;
  // Starts the loopback HTTP API over the container and gives its port. A failure
  // ends start-up ("HTTP server bind failed: …"). Unset while the API is not part of
  // the build: the step is skipped with its log line.
  std::function<std::expected<uint16_t, std::string>(const state::AppState&)> serve_http;
};

// Runs start-up on the calling thread (the shell's main thread, never an io thread:
// it opens databases) and hands the container to `manager`. Start-up stops only when
// the data directory, the account directory, the account databases or the HTTP
// listener cannot be set up; the error is that step's text. Any other failure is
// logged and its service stays unavailable. Nothing of a failed run is torn down.
std::expected<state::AppState, std::string> run(shell::Shell& shell, state::StateManager& manager,
                                                RunOptions options);

// The end of the process: takes the mounted account out of the container and cancels
// it, so its writers drain into their databases, then waits for every call-record
// writer to stop, at most `bound`. False when one still runs at the bound.
bool stop_for_exit(const state::StateManager& manager, std::chrono::milliseconds bound);

}  // namespace nolva::boot::setup
