#pragma once

// A single changing value that observers read and wait on.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

template <class T>
class WatchReceiver;

// Holds the latest value. Copies are handles to the same value; the watch closes on
// close() or when its last Watch handle goes, which ends receivers' changed().
// Observers see the latest value, not every value: several sends between two reads
// coalesce into one change.
// Thread-safety: all members are safe from any thread.
template <class T>
class Watch {
 public:
  explicit Watch(T initial)
      : sender_(std::make_shared<SenderSide>(std::make_shared<State>(std::move(initial)))) {}

  void send(T value) const {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the watch's lock; f must not touch the watch.
  template <class F>
  void modify(F&& f) const {
    auto& s = *sender_->state;
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    f(s.value);
    ++s.version;
    s.waiters.wake_all([&](std::uint64_t&) { return std::optional<std::uint64_t>(s.version); });
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(sender_->state->mu);
    return sender_->state->value;
  }

  // A receiver for which the current value counts as already seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(sender_->state); }

  void close() const { sender_->state->close(); }

 private:
  friend class WatchReceiver<T>;

  struct State : detail::WaitHost {
    explicit State(T v) : value(std::move(v)) {}
    void close() {
      std::lock_guard lock(mu);
      closed = true;
      waiters.wake_all([](std::uint64_t&) { return std::optional<std::uint64_t>(); });
    }
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    // Payload: the version the waiter has seen. Result: the version it sees now, or
    // nullopt when closed.
    detail::Waiters<std::optional<std::uint64_t>, std::uint64_t> waiters;
  };

  using SenderSide = detail::ClosesOnLastHandle<State>;
  std::shared_ptr<SenderSide> sender_;
};

// One observer's view of a Watch: the value plus which version it has seen.
template <class T>
class WatchReceiver {
 public:
  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks the latest value seen: true;
  // false once the watch is closed with nothing unseen.
  asio::awaitable<bool> changed() {
    auto s = state_;
    // Named first: see the note on co_await temporaries in runtime/runtime.hpp.
    auto wait = detail::wait_for<std::optional<std::uint64_t>, std::uint64_t>(
        s, s->waiters, seen_,
        [s](std::uint64_t& seen) -> std::optional<std::optional<std::uint64_t>> {
          if (s->version != seen) return std::optional<std::uint64_t>(s->version);
          if (s->closed) return std::optional<std::uint64_t>();
          return std::nullopt;
        });
    std::optional<std::uint64_t> now = co_await std::move(wait);
    if (!now) co_return false;
    // Sends between the wake-up and now coalesce into this change too.
    std::lock_guard lock(s->mu);
    seen_ = s->version;
    co_return true;
  }

 private:
  friend class Watch<T>;
  using State = typename Watch<T>::State;

  explicit WatchReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace nolva::runtime
