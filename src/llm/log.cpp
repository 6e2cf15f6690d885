#include "llm/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace nolva::llm {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::stderr_color_mt(name);
  return created;
}

}  // namespace nolva::llm
