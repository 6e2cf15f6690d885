#pragma once

// The dispatch intake of one account: the bounded channel every producer puts its tasks
// into, and the loop that takes them one at a time. For each task the loop records its
// creation, persists it as a pending dispatch_queue row, asks the routing gates, routes it,
// records the outcome, ends the row of a task no agent took and parks a task nobody
// subscribes to as an unhandled dispatch.
//
// The loop's SQL (enqueue, cancel, tracker writes, unhandled rows) runs on the blocking
// pool; the loop itself never blocks an io thread. One task is handled to its end before
// the next is taken or the cancellation is noticed.
//
// Invariant: the intake only ends rows that are still pending. A duplicate, a copy that
// lost its claim, or a task waiting for inbox room never cancels a claimed (running) row.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/queue_store.hpp"
#include "dispatch/router.hpp"
#include "dispatch/tracker.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

namespace nolva::dispatch {

inline constexpr std::size_t kIntakeCapacity = 512;

struct GateDecision {
  enum Kind { Pass, Reject, DeliverToInbox } kind = Pass;
  std::string reason;
};

// A check between persisting and routing. evaluate() runs on the blocking pool.
class RoutingGate {
 public:
  virtual ~RoutingGate() = default;
  virtual std::string_view name() const = 0;
  // Whether the gate has anything to say about the task; only matching gates decide.
  virtual bool matches(const DispatchTask& task) const { return true; }
  virtual GateDecision evaluate(const DispatchTask& task) = 0;
};

// What the intake did with a task (for tests and the inject route).
struct IntakeResult {
  RouteOutcome outcome;
  std::optional<std::string> gate;  // the gate that stopped the task
};

class DispatchIntake {
 public:
  // `store` and `business` may be absent (nothing persisted, nothing parked).
  DispatchIntake(std::shared_ptr<DispatchRouter> router, std::shared_ptr<DispatchQueueStore> store,
                 std::shared_ptr<DispatchTracker> tracker, std::optional<db::DbPool> business,
                 std::size_t capacity = kIntakeCapacity);

  // The intake channel; producers keep copies and choose to wait for room or not.
  const runtime::Channel<DispatchTask>& channel() const { return channel_; }
  // Replaces the gate chain; call before run().
  void set_gates(std::vector<std::shared_ptr<RoutingGate>> gates);

  // Takes tasks until `token` is cancelled, then closes the channel.
  boost::asio::awaitable<void> run(runtime::CancellationToken token);
  // The steps for one task.
  boost::asio::awaitable<IntakeResult> handle(DispatchTask task);

 private:
  void cancel_pending(const DispatchTask& task, std::string_view actor, std::string_view reason);
  void park_unhandled(const DispatchTask& task);

  std::shared_ptr<DispatchRouter> router_;
  std::shared_ptr<DispatchQueueStore> store_;
  std::shared_ptr<DispatchTracker> tracker_;
  std::optional<db::DbPool> business_;
  runtime::Channel<DispatchTask> channel_;
  std::vector<std::shared_ptr<RoutingGate>> gates_;
};

// The reason the router's outcome gives a cancelled row ("no_subscriber", "filtered", …).
std::string_view cancel_reason(RouteStatus s);

}  // namespace nolva::dispatch
