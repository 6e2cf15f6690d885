#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace nolva::llm {

// The logger of one module-path target of the LLM layer ("llm::protocol::openai"). Stands in for
// boot::logging::get until that is linked into the tree; every call site goes through here so the
// switch is one line. Thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace nolva::llm
