#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace nolva::boot::logging {

// Installs process-wide logging: console (no colours when NO_COLOR is set and
// non-empty) and the daily file "agent.log.YYYY-MM-DD" under log_dir(). Call once,
// first thing in the process; a second call stops the process.
void init();

// "<local data dir>/nolvaai-agent/logs", with "." standing in for a local data
// directory the system does not report.
std::filesystem::path log_dir();

// The logger of one module-path target ("config::mod", "db::pool"). Works before
// init() (console only) and is cheap after the first call for a target.
// Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace nolva::boot::logging
