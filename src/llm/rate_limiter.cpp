#include "llm/rate_limiter.hpp"

#include <algorithm>

namespace nolva::llm::rate_limiter {

namespace asio = boost::asio;

InstanceLimiter::InstanceLimiter(std::uint32_t max_concurrent, std::uint32_t rpm,
                                 runtime::Clock& clock)
    : clock_(clock),
      origin_(clock.now()),
      slots_(std::max<std::uint32_t>(max_concurrent, 1)),
      emission_ns_(60'000'000'000LL / std::max<std::uint32_t>(rpm, 1)),
      tolerance_ns_((static_cast<std::int64_t>(std::max<std::uint32_t>(rpm, 1)) - 1) *
                    emission_ns_) {}

asio::awaitable<void> InstanceLimiter::admit() {
  while (true) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - origin_).count();
    std::int64_t stored = tat_.load();
    const std::int64_t tat = stored == kNone ? now : stored;
    const std::int64_t earliest = std::max<std::int64_t>(tat - tolerance_ns_, 0);
    if (now >= earliest) {
      if (tat_.compare_exchange_weak(stored, std::max(tat, now) + emission_ns_)) co_return;
      continue;  // another caller was admitted in between: look again
    }
    co_await clock_.sleep_until(origin_ + std::chrono::nanoseconds(earliest));
  }
}

asio::awaitable<RatePermit> InstanceLimiter::acquire() {
  auto self = shared_from_this();
  auto slot = co_await slots_.acquire(1);
  co_await admit();
  co_return RatePermit{std::move(slot), std::move(self)};
}

LlmRateLimiter::LlmRateLimiter(runtime::Clock& clock) : clock_(clock) {}

void LlmRateLimiter::configure_instance(const std::string& id, std::uint32_t max_concurrent,
                                        std::uint32_t rpm) {
  auto limiter = std::make_shared<InstanceLimiter>(max_concurrent, rpm, clock_);
  std::lock_guard lock(mu_);
  limiters_.insert_or_assign(id, std::move(limiter));
}

std::shared_ptr<InstanceLimiter> LlmRateLimiter::limiter_for(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& slot = limiters_[id];
  if (!slot) slot = std::make_shared<InstanceLimiter>(kDefaultMaxConcurrent, kDefaultRpm, clock_);
  return slot;
}

asio::awaitable<RatePermit> LlmRateLimiter::acquire(const std::string& id) {
  auto limiter = limiter_for(id);
  co_return co_await limiter->acquire();
}

}  // namespace nolva::llm::rate_limiter
