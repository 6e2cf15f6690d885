#include "shell/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace nolva::shell {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mu;
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::lock_guard lock(mu);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, sink);
  created->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  created->set_level(spdlog::level::debug);
  spdlog::register_logger(created);
  return created;
}

}  // namespace nolva::shell
