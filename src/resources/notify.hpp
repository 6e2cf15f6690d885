#pragma once

// A wake-up signal for coroutines, with an epoch so that a waiter can register interest
// before it examines the condition it waits on.

#include <cstdint>
#include <memory>

#include "runtime/detail/waiters.hpp"

namespace nolva::resources {

// notify_one() wakes the oldest waiter, or, with nobody waiting, stores one wake-up that
// the next wait consumes at once. notify_waiters() wakes everybody waiting now and moves
// the epoch on; it stores nothing.
// Thread-safety: every member may be called from any thread; waits are cancellable
// (asio::error::operation_aborted).
class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}

  // The current epoch: read it before examining a condition, then wait_since(epoch) so
  // that a notify_waiters() in between is not lost.
  std::uint64_t epoch() const {
    std::lock_guard lock(s_->mu);
    return s_->epoch;
  }

  void notify_one() {
    std::lock_guard lock(s_->mu);
    if (s_->waiters.empty()) {
      s_->permit = true;
    } else {
      s_->waiters.wake_front(true);
    }
  }

  void notify_waiters() {
    std::lock_guard lock(s_->mu);
    ++s_->epoch;
    s_->waiters.wake_all([](std::uint64_t&) { return true; });
  }

  // Completes on the next notification (or a stored wake-up).
  runtime::asio::awaitable<void> notified() { return wait_since(epoch()); }

  // Completes at once when the epoch moved past `since` or a wake-up is stored;
  // otherwise on the next notification.
  runtime::asio::awaitable<void> wait_since(std::uint64_t since) {
    auto s = s_;
    auto wait = runtime::detail::wait_for<bool, std::uint64_t>(
        s, s->waiters, since, [s](std::uint64_t& seen) -> std::optional<bool> {
          if (s->permit) {
            s->permit = false;
            return true;
          }
          if (s->epoch != seen) return true;
          return std::nullopt;
        });
    co_await std::move(wait);
  }

 private:
  struct State : runtime::detail::WaitHost {
    std::uint64_t epoch = 0;
    bool permit = false;
    runtime::detail::Waiters<bool, std::uint64_t> waiters;  // payload: epoch seen
  };
  std::shared_ptr<State> s_;
};

}  // namespace nolva::resources
