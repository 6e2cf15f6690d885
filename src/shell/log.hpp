#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace nolva::shell {

// The logger of one module-path target ("menu", "commands::agent_stage") for the
// shell layer and its commands. This is the one place that decides where their
// log lines go; it is to forward to boot::logging::get once process logging exists.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace nolva::shell
