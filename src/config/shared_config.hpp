#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "config/app_config.hpp"

namespace nolva::config {

// The one configuration of the running program. Readers take whole copies and
// never hold the lock while they use them; a writer replaces the record under the
// exclusive lock, so a reader sees either the old or the new record, never a mix.
// Thread-safe. The lock is only held for a copy or a replacement, which never
// blocks on I/O, so a plain reader-writer lock serves threads and coroutines alike.
class SharedConfig {
 public:
  explicit SharedConfig(AppConfig initial) : config_(std::move(initial)) {}

  AppConfig snapshot() const {
    std::shared_lock lock(mu_);
    return config_;
  }

  // Replaces the record with change(current) and returns a copy of the new value.
  // `change` runs under the exclusive lock: it must not block or re-enter.
  AppConfig update(const std::function<AppConfig(const AppConfig&)>& change) {
    std::unique_lock lock(mu_);
    config_ = change(config_);
    return config_;
  }

 private:
  mutable std::shared_mutex mu_;
  AppConfig config_;
};

}  // namespace nolva::config
