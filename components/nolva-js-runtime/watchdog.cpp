#include "nolva-js-runtime/watchdog.hpp"

#include <pthread.h>

namespace nolva::js {
namespace {

// Longer limits are treated as this, which keeps the deadline arithmetic from
// overflowing on "no limit" values such as milliseconds::max().
constexpr auto kLongestLimit = std::chrono::hours(24 * 365);

}  // namespace

Watchdog::Watchdog(std::function<void()> on_expire) : on_expire_(std::move(on_expire)) {
  thread_ = std::thread([this] { loop(); });
  pthread_setname_np(thread_.native_handle(), "nolva-js-wdog");
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Watchdog::arm(Clock::duration limit) {
  uint64_t token;
  {
    std::lock_guard lock(mu_);
    token = ++last_token_;
    armed_ = token;
    fired_ = false;
    deadline_ = Clock::now() + std::min<Clock::duration>(limit, kLongestLimit);
  }
  cv_.notify_all();
  return token;
}

bool Watchdog::disarm(uint64_t token) {
  std::lock_guard lock(mu_);
  if (armed_ != token) return false;
  armed_ = 0;
  return fired_;
}

void Watchdog::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (armed_ == 0 || fired_) {
      cv_.wait(lock);
      continue;
    }
    const uint64_t token = armed_;
    const bool ended = cv_.wait_until(lock, deadline_, [&] { return stop_ || armed_ != token; });
    if (ended) continue;
    fired_ = true;
    on_expire_();
  }
}

}  // namespace nolva::js
