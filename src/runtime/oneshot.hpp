#pragma once

// A single value handed from one producer to one consumer.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneShotState : WaitHost {
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
  Waiters<std::optional<T>> waiters;
};
}  // namespace detail

// The sending half. Move-only. Dropping it without sending wakes the receiver with
// std::nullopt, so a receiver never waits for a producer that no longer exists.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Delivers the value; false if it was already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::exchange(state_, nullptr);
    std::lock_guard lock(s->mu);
    s->sender_done = true;
    if (s->receiver_gone) return false;
    if (!s->waiters.empty()) {
      s->waiters.wake_front(std::optional<T>(std::move(value)));
    } else {
      s->value = std::move(value);
    }
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void finish() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    std::lock_guard lock(s->mu);
    s->sender_done = true;
    s->waiters.wake_all([](std::monostate&) { return std::optional<T>(); });
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half. Move-only; one coroutine awaits it.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or std::nullopt when the sender went away without sending. A second
  // receive after the value was taken gives std::nullopt.
  asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    return detail::wait_for<std::optional<T>, std::monostate>(
        s, s->waiters, std::monostate{}, [s](std::monostate&) -> std::optional<std::optional<T>> {
          if (s->value) return std::exchange(s->value, std::nullopt);
          if (s->sender_done) return std::optional<T>();
          return std::nullopt;
        });
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace nolva::runtime
