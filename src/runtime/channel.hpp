#pragma once

// Bounded multi-producer, multi-consumer queue between coroutines.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

// A bounded FIFO channel. Copies of a Channel are handles to the same queue.
//
// Ordering: items from one sender arrive in the order sent; senders parked on a full
// channel are admitted in the order they parked, receivers served in the order they parked.
// Closing: after close() sends fail (false), senders parked on a full channel wake with
// false and their items are dropped, receivers still get every item already accepted and
// then std::nullopt. Nothing accepted is lost: an item is either returned by exactly one
// receive or still in the queue.
// Cancellation: a parked send or receive that is cancelled completes with
// asio::error::operation_aborted; a cancelled send's item is dropped, never half-delivered.
// Thread-safety: all members are safe from any thread and executor.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }

  // Waits while the channel is full. True once the item is accepted, false if the channel
  // is (or gets) closed first.
  asio::awaitable<bool> send(T item) const {
    auto s = state_;
    return detail::wait_for<bool, std::optional<T>>(
        s, s->senders, std::optional<T>(std::move(item)),
        [s](std::optional<T>& item) -> std::optional<bool> {
          if (s->closed) return false;
          if (!s->offer(*item)) return std::nullopt;
          return true;
        });
  }

  // Accepts the item without waiting; false (item dropped) when full or closed.
  bool try_send(T item) const {
    std::lock_guard lock(state_->mu);
    return !state_->closed && state_->offer(item);
  }

  // The next item, or std::nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() const {
    auto s = state_;
    return detail::wait_for<std::optional<T>, std::monostate>(
        s, s->receivers, std::monostate{}, [s](std::monostate&) -> std::optional<std::optional<T>> {
          if (auto item = s->take()) return item;
          if (s->closed) return std::optional<T>();
          return std::nullopt;
        });
  }

  // An item if one is queued now.
  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mu);
    return state_->take();
  }

  void close() const {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->senders.wake_all([](std::optional<T>&) { return false; });
    state_->receivers.wake_all([](std::monostate&) { return std::optional<T>(); });
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  struct State : detail::WaitHost {
    explicit State(std::size_t cap) : capacity(cap) {}

    // Hands the item to a parked receiver or queues it; false when full. Holds mu.
    bool offer(T& item) {
      if (!receivers.empty()) {
        receivers.wake_front(std::optional<T>(std::move(item)));
        return true;
      }
      if (items.size() >= capacity) return false;
      items.push_back(std::move(item));
      return true;
    }

    // Takes the oldest item, refilling from the first parked sender. Holds mu.
    std::optional<T> take() {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      if (!senders.empty()) {
        items.push_back(std::move(*senders.front_payload()));
        senders.wake_front(true);
      }
      return item;
    }

    const std::size_t capacity;
    bool closed = false;
    std::deque<T> items;
    detail::Waiters<bool, std::optional<T>> senders;
    detail::Waiters<std::optional<T>, std::monostate> receivers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace nolva::runtime
