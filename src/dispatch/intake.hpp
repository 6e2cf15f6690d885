#pragma once

// The dispatch intake of one account: the bounded channel every producer puts its tasks
// into, and the loop that takes them one at a time. For each task the loop records its
// creation, persists it as a pending dispatch_queue row, mirrors platform messages into the
// local conversations (dispatch/mirror.hpp), asks the routing gates, routes it,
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/fallback.hpp"
#include "dispatch/queue_store.hpp"
#include "dispatch/router.hpp"
#include "dispatch/tracker.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

namespace nolva::ws {
class WsManager;
}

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

// Where the sinks plug in (the sink router, when it lands). Both calls run on the intake's
// task, one task at a time; exceptions are logged and the task goes on.
class SinkFanout {
 public:
  virtual ~SinkFanout() = default;
  // A message task, after it was persisted; the outcome is not used.
  virtual boost::asio::awaitable<void> fanout(const DispatchTask& task) = 0;
  // A task no agent subscribes to; the number of deliveries it enqueued (0: none).
  virtual boost::asio::awaitable<std::size_t> fanout_route_for_no_subscriber(
      const DispatchTask& task) = 0;
};

// Told of every task once it is persisted (the pipeline triggers); must not wait.
using PipelineTrigger = std::function<void(const DispatchTask&)>;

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
  // The sink router and the pipeline trigger may come and go while the loop runs.
  void set_sink_fanout(std::shared_ptr<SinkFanout> sinks);
  void set_pipeline_trigger(PipelineTrigger trigger);
  // Where the task notices of unsubscribed tasks go ("AgentEvent" on "global"); call
  // before run().
  void set_hub(std::shared_ptr<ws::WsManager> hub) { hub_ = std::move(hub); }
  // The tasks the fallback parked, in memory.
  const std::shared_ptr<UnhandledQueue>& unhandled() const { return unhandled_; }

  // Takes tasks until `token` is cancelled, then closes the channel.
  boost::asio::awaitable<void> run(runtime::CancellationToken token);
  // The steps for one task.
  boost::asio::awaitable<IntakeResult> handle(DispatchTask task);

 private:
  // Ends the task's row if it is still pending; false when another copy of the task had
  // already ended it (the follow-up is that copy's).
  bool cancel_pending(const DispatchTask& task, std::string_view actor, std::string_view reason);
  void park_unhandled(const DispatchTask& task);
  void notify(const DispatchTask& task, std::string_view level, const Notice& notice) const;
  // The no-subscriber sequence: critical notice, default handler, sinks, fallback.
  boost::asio::awaitable<void> no_subscriber(const DispatchTask& task,
                                             std::shared_ptr<SinkFanout> sinks);

  std::shared_ptr<DispatchRouter> router_;
  std::shared_ptr<DispatchQueueStore> store_;
  std::shared_ptr<DispatchTracker> tracker_;
  std::optional<db::DbPool> business_;
  runtime::Channel<DispatchTask> channel_;
  std::vector<std::shared_ptr<RoutingGate>> gates_;
  std::shared_ptr<ws::WsManager> hub_;
  std::shared_ptr<UnhandledQueue> unhandled_ = std::make_shared<UnhandledQueue>();
  mutable std::mutex slots_mu_;
  std::shared_ptr<SinkFanout> sinks_;
  PipelineTrigger pipeline_trigger_;
};

// The reason the router's outcome gives a cancelled row ("no_subscriber", "filtered", …).
std::string_view cancel_reason(RouteStatus s);

}  // namespace nolva::dispatch
