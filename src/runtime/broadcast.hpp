#pragma once

// One sender, many receivers, each reading every message at its own pace.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

// Why a broadcast receive gave no message.
struct RecvError {
  enum class Kind {
    lagged,  // `lagged` messages were overwritten before this receiver read them
    closed,  // the hub is closed and this receiver has read everything retained
    empty,   // try_receive only: nothing new yet
  };
  Kind kind;
  std::uint64_t lagged = 0;
};

template <class T>
class BroadcastReceiver;

// A broadcast hub retaining the last `capacity` messages. Copies are handles to the same
// hub; the hub closes on close() or when its last Broadcast handle goes.
//
// send() never waits: when the ring is full the oldest message is overwritten. A receiver
// that falls more than `capacity` messages behind is told once how many it missed
// (RecvError::Kind::lagged) and then continues from the oldest retained message.
// Each receiver gets its own copy of each message (T is copied).
// Thread-safety: all members of the hub and of receivers are safe from any thread; one
// receiver object is used by one coroutine at a time.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 256)
      : sender_(std::make_shared<SenderSide>(std::make_shared<State>(capacity))) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  }

  // Publishes `value`; returns how many receivers exist (0: nobody will read it). A send
  // after close is dropped and returns 0.
  std::size_t send(T value) const {
    auto& s = *sender_->state;
    std::lock_guard lock(s.mu);
    if (s.closed) return 0;
    const std::uint64_t seq = s.next_seq++;
    s.ring.push_back(std::move(value));
    if (s.ring.size() > s.capacity) s.ring.pop_front();
    // A parked receiver has read everything before `seq`, so the new message is its next.
    s.waiters.wake_all([&](std::uint64_t&) { return Delivery{s.ring.back(), {}, seq + 1}; });
    return s.receivers;
  }

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(sender_->state); }

  void close() const { sender_->state->close(); }

  std::size_t receiver_count() const {
    std::lock_guard lock(sender_->state->mu);
    return sender_->state->receivers;
  }

 private:
  friend class BroadcastReceiver<T>;

  struct Delivery {
    std::optional<T> value;
    RecvError error{RecvError::Kind::closed};
    std::uint64_t next_cursor = 0;
  };

  struct State : detail::WaitHost {
    explicit State(std::size_t cap) : capacity(cap) {}

    void close() {
      std::lock_guard lock(mu);
      closed = true;
      waiters.wake_all([&](std::uint64_t& cursor) {
        return Delivery{std::nullopt, {RecvError::Kind::closed}, cursor};
      });
    }

    // The receiver's next outcome from `cursor`, if there is one now. Holds mu.
    std::optional<Delivery> next(std::uint64_t cursor) const {
      const std::uint64_t oldest = next_seq - ring.size();
      if (cursor < oldest)
        return Delivery{std::nullopt, {RecvError::Kind::lagged, oldest - cursor}, oldest};
      if (cursor < next_seq) return Delivery{ring[cursor - oldest], {}, cursor + 1};
      if (closed) return Delivery{std::nullopt, {RecvError::Kind::closed}, cursor};
      return std::nullopt;
    }

    const std::size_t capacity;
    std::deque<T> ring;          // messages next_seq - ring.size() .. next_seq - 1
    std::uint64_t next_seq = 0;  // sequence number of the next message sent
    std::size_t receivers = 0;
    bool closed = false;
    detail::Waiters<Delivery, std::uint64_t> waiters;  // payload: the waiter's cursor
  };

  using SenderSide = detail::ClosesOnLastHandle<State>;
  std::shared_ptr<SenderSide> sender_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : BroadcastReceiver(other.state_) {
    cursor_ = other.cursor_;
  }
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // The next message, or the lag / close notice (see Broadcast).
  asio::awaitable<std::expected<T, RecvError>> receive() {
    auto s = state_;
    // Named first: see the note on co_await temporaries in runtime/runtime.hpp.
    auto wait = detail::wait_for<Delivery, std::uint64_t>(
        s, s->waiters, cursor_,
        [s](std::uint64_t& cursor) -> std::optional<Delivery> { return s->next(cursor); });
    co_return settle(co_await std::move(wait));
  }

  std::expected<T, RecvError> try_receive() {
    std::lock_guard lock(state_->mu);
    std::optional<Delivery> d = state_->next(cursor_);
    if (!d) return std::unexpected(RecvError{RecvError::Kind::empty});
    return settle(std::move(*d));
  }

 private:
  friend class Broadcast<T>;
  using State = typename Broadcast<T>::State;
  using Delivery = typename Broadcast<T>::Delivery;

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    cursor_ = state_->next_seq;
  }

  std::expected<T, RecvError> settle(Delivery d) {
    cursor_ = d.next_cursor;
    if (d.value) return std::move(*d.value);
    return std::unexpected(d.error);
  }

  std::shared_ptr<State> state_;
  std::uint64_t cursor_ = 0;  // sequence number of the next message to read
};

}  // namespace nolva::runtime
