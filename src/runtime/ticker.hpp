#pragma once

// A periodic tick for background loops.

#include "runtime/clock.hpp"

namespace nolva::runtime {

// Ticks at start, start + period, start + 2·period, … where start is the construction time.
//
// The first tick() completes at once. Missed ticks are not skipped: when the consumer (or
// the machine) was late, tick() returns each overdue tick back to back, without waiting,
// until it has caught up with the clock — so a loop runs once per period on average over
// time. Call reset() to drop the backlog and count periods from now instead.
// Each tick() returns the tick's scheduled instant, not the time it was delivered.
// Thread-safety: one coroutine uses a ticker at a time; the clock must outlive it.
class IntervalTicker {
 public:
  explicit IntervalTicker(Clock::duration period, Clock& clock = steady_clock());

  // Cancellable; a cancelled tick() is not consumed.
  asio::awaitable<Clock::time_point> tick();
  // The next tick is one period from now.
  void reset();

  Clock::duration period() const { return period_; }

 private:
  Clock& clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace nolva::runtime
