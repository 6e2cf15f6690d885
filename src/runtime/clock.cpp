#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace nolva::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto s = state_;
  // Named first: see the note on co_await temporaries in runtime/runtime.hpp.
  auto wait = detail::wait_for<std::monostate, time_point>(
      s, s->sleepers, deadline, [s](time_point& deadline) -> std::optional<std::monostate> {
        if (s->now >= deadline) return std::monostate{};
        return std::nullopt;
      });
  co_await std::move(wait);
}

void ManualClock::advance(duration d) { set(now() + d); }

void ManualClock::set(time_point t) {
  std::lock_guard lock(state_->mu);
  if (t < state_->now) return;
  state_->now = t;
  state_->sleepers.wake_where([&](time_point& deadline) -> std::optional<std::monostate> {
    if (deadline <= t) return std::monostate{};
    return std::nullopt;
  });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

}  // namespace nolva::runtime
