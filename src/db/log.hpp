#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace nolva::db {

// The logger of a db:: target: the one the logging set-up registered under that
// name, else the default logger. Keeps this library free of the boot layer.
inline std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  return spdlog::default_logger();
}

}  // namespace nolva::db
