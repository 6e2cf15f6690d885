#include "runtime/ticker.hpp"

#include <stdexcept>

namespace nolva::runtime {

IntervalTicker::IntervalTicker(Clock::duration period, Clock& clock)
    : clock_(clock), period_(period), next_(clock.now()) {
  if (period <= Clock::duration::zero())
    throw std::invalid_argument("ticker period must be positive");
}

asio::awaitable<Clock::time_point> IntervalTicker::tick() {
  if (clock_.now() < next_) co_await clock_.sleep_until(next_);
  const Clock::time_point due = next_;
  next_ += period_;
  co_return due;
}

void IntervalTicker::reset() { next_ = clock_.now() + period_; }

}  // namespace nolva::runtime
