#pragma once

// Time as seen by timers of the kit, replaceable by a hand-driven clock in tests.

#include <chrono>
#include <cstddef>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

// A monotonic clock that coroutines can sleep on. Implementations are thread-safe.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() >= deadline; cancellable (asio::error::operation_aborted).
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The real clock (std::chrono::steady_clock, sleeping on an Asio timer). Process-wide.
Clock& steady_clock();

// A clock that only moves when told. Sleepers wake inside advance()/set() once their
// deadline is reached (resuming on their own executors), so a test drives time step by
// step without real waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1));

  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration d);
  void set(time_point t);  // never backwards: an earlier t is ignored
  // Coroutines sleeping now: lets a test wait until its subject has parked.
  std::size_t sleepers() const;

 private:
  struct State : detail::WaitHost {
    time_point now;
    detail::Waiters<std::monostate, time_point> sleepers;  // payload: deadline
  };
  std::shared_ptr<State> state_;
};

}  // namespace nolva::runtime
