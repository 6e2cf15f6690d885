#pragma once

// Per-instance bounds on model calls: how many run at once (a FIFO semaphore) and how many
// start per minute (a generic cell rate algorithm: a bucket of `rpm` tokens, full at the start,
// refilled by one every 60 s / rpm). Instances never configured get 8 concurrent calls and 50
// per minute.
//
// Thread-safety: every operation may be called from any thread and coroutine. The map lock is
// held only for the look-up; the rate state is one atomic word updated by compare-and-swap.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"

namespace nolva::llm::rate_limiter {

inline constexpr std::uint32_t kDefaultMaxConcurrent = 8;
inline constexpr std::uint32_t kDefaultRpm = 50;

class InstanceLimiter;

// The right to one running call. Returns its slot when destroyed.
struct RatePermit {
  runtime::Semaphore::Permit slot;
  std::shared_ptr<InstanceLimiter> limiter;  // keeps a replaced limiter alive for its holders
};

class InstanceLimiter : public std::enable_shared_from_this<InstanceLimiter> {
 public:
  // Zero counts as one for both.
  InstanceLimiter(std::uint32_t max_concurrent, std::uint32_t rpm, runtime::Clock& clock);

  // Waits for a slot (first come, first served), then, holding it, for the rate to admit one
  // request; the request is counted at that moment.
  boost::asio::awaitable<RatePermit> acquire();

  std::int64_t emission_interval_ns() const { return emission_ns_; }

 private:
  boost::asio::awaitable<void> admit();

  runtime::Clock& clock_;
  runtime::Clock::time_point origin_;
  runtime::Semaphore slots_;
  std::int64_t emission_ns_;
  std::int64_t tolerance_ns_;
  // Theoretical arrival time in ns since origin_; kNone until the first request.
  static constexpr std::int64_t kNone = INT64_MIN;
  std::atomic<std::int64_t> tat_{kNone};
};

class LlmRateLimiter {
 public:
  // `clock` must outlive the limiter; tests pass a runtime::ManualClock.
  explicit LlmRateLimiter(runtime::Clock& clock = runtime::steady_clock());

  // Replaces the id's limiter with a fresh one (full bucket, all slots free); calls holding
  // or waiting on the old one finish there.
  void configure_instance(const std::string& id, std::uint32_t max_concurrent, std::uint32_t rpm);
  std::shared_ptr<InstanceLimiter> limiter_for(const std::string& id);
  boost::asio::awaitable<RatePermit> acquire(const std::string& id);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<InstanceLimiter>> limiters_;
};

}  // namespace nolva::llm::rate_limiter
