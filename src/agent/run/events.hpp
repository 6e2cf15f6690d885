#pragma once

// Where a run publishes its events: the lossy broadcast the user interface and the
// fan-in read, plus any number of lossless queues for subscribers that must see every
// event (persistence). Publishing never waits and never fails the run.

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/message.hpp"
#include "runtime/channel.hpp"

namespace nolva::agent::runner {

using message::AgentMessage;

// An unbounded queue: a slow reader delays only itself and loses nothing.
using LosslessQueue = runtime::Channel<AgentMessage>;

inline LosslessQueue make_lossless_queue() {
  return LosslessQueue(std::numeric_limits<std::size_t>::max());
}

// Copies are handles to the same sinks. Thread-safety: publish and close may be called
// from any thread.
class RunEvents {
 public:
  RunEvents() : RunEvents(message::RunChannel(message::kRunChannelCapacity)) {}
  explicit RunEvents(message::RunChannel broadcast)
      : state_(std::make_shared<State>(std::move(broadcast))) {}

  // The queue receives every event published from now on until close().
  LosslessQueue add_lossless() const {
    auto q = make_lossless_queue();
    std::lock_guard lock(state_->mu);
    state_->queues.push_back(q);
    return q;
  }

  void publish(AgentMessage m) const {
    std::lock_guard lock(state_->mu);
    for (const auto& q : state_->queues) q.try_send(m);
    state_->broadcast.send(std::move(m));
  }

  // The run has ended: every reader drains what it still holds and then sees the end.
  void close() const {
    std::lock_guard lock(state_->mu);
    for (const auto& q : state_->queues) q.close();
    state_->broadcast.close();
  }

  const message::RunChannel& broadcast() const { return state_->broadcast; }

 private:
  struct State {
    explicit State(message::RunChannel b) : broadcast(std::move(b)) {}
    std::mutex mu;  // keeps every sink in the same event order
    message::RunChannel broadcast;
    std::vector<LosslessQueue> queues;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nolva::agent::runner
