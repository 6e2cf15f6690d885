#include "dispatch/intake.hpp"

#include <fmt/ranges.h>

#include "dispatch/mirror.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {

namespace {
auto log() { return logging::get("dispatch::sources::manager"); }

// Events that nothing is expected to take.
bool passive(const DispatchTask& task) {
  return task.task_type.starts_with("browser.") || task.task_type.starts_with("system.");
}
}  // namespace

std::string_view cancel_reason(RouteStatus s) {
  switch (s) {
    case RouteStatus::Delivered:
      return "delivered";
    case RouteStatus::NoSubscriber:
      return "no_subscriber";
    case RouteStatus::Filtered:
      return "filtered";
    case RouteStatus::Debounced:
      return "debounced";
    case RouteStatus::CooledDown:
      return "cooled_down";
    case RouteStatus::ConcurrencyFull:
      return "concurrency_full";
    case RouteStatus::Fallback:
      return "fallback";
    case RouteStatus::SystemHandled:
      break;
  }
  return "system_handled";
}

DispatchIntake::DispatchIntake(std::shared_ptr<DispatchRouter> router,
                               std::shared_ptr<DispatchQueueStore> store,
                               std::shared_ptr<DispatchTracker> tracker,
                               std::optional<db::DbPool> business, std::size_t capacity)
    : router_(std::move(router)),
      store_(std::move(store)),
      tracker_(std::move(tracker)),
      business_(std::move(business)),
      channel_(capacity) {}

void DispatchIntake::set_gates(std::vector<std::shared_ptr<RoutingGate>> gates) {
  log()->debug("DispatchSourceManager: gate chain replaced count={}", gates.size());
  gates_ = std::move(gates);
}

void DispatchIntake::set_sink_fanout(std::shared_ptr<SinkFanout> sinks) {
  std::lock_guard lock(slots_mu_);
  sinks_ = std::move(sinks);
}

void DispatchIntake::set_pipeline_trigger(PipelineTrigger trigger) {
  std::lock_guard lock(slots_mu_);
  pipeline_trigger_ = std::move(trigger);
}

boost::asio::awaitable<void> DispatchIntake::run(runtime::CancellationToken token) {
  log()->info("DispatchSourceManager routing loop started");
  for (;;) {
    auto next = runtime::run_until_cancelled(token, channel_.receive());
    auto got = co_await std::move(next);
    if (!got || !*got) break;  // cancelled (or closed from outside)
    DispatchTask task = std::move(**got);
    try {
      co_await handle(std::move(task));
    } catch (const std::exception& e) {
      log()->warn("dispatch intake: task handling failed error={}", e.what());
    }
  }
  channel_.close();
  log()->info("DispatchSourceManager routing loop stopped");
}

bool DispatchIntake::cancel_pending(const DispatchTask& task, std::string_view actor,
                                    std::string_view reason) {
  if (!store_) return true;
  try {
    const auto outcome = store_->cancel_if_pending(task.id, actor, std::string(reason));
    log()->trace("dispatch_queue.cancel (intake terminal) dispatch_id={} actor={} reason={}",
                 task.id, actor, reason);
    return outcome == CancelOutcome::Cancelled || outcome == CancelOutcome::NotFound;
  } catch (const std::exception& e) {
    log()->warn("dispatch_queue.cancel failed dispatch_id={} actor={} reason={} error={}", task.id,
                actor, reason, e.what());
    return true;
  }
}

void DispatchIntake::park_unhandled(const DispatchTask& task) {
  if (!business_) return;
  try {
    auto conn = business_->get();
    // SQLite's own time text, so that the clean-up's datetime() comparison holds.
    conn->execute(
        "INSERT OR IGNORE INTO unhandled_dispatches (id, task_type, task_data, reason, "
        "expires_at) VALUES (?1, ?2, ?3, 'no_subscriber', datetime('now', '+1 day'))",
        task.id, task.task_type, util::json::dump(task.data));
  } catch (const std::exception& e) {
    log()->warn("Failed to persist unhandled task error={}", e.what());
  }
}

void DispatchIntake::notify(const DispatchTask& task, std::string_view level,
                            const Notice& notice) const {
  if (!hub_) return;
  hub_->broadcast("global", ws::WsMessage::of("AgentEvent", boost::json::object{
                                                                {"type", "task_notification"},
                                                                {"level", level},
                                                                {"title", notice.title},
                                                                {"body", notice.body},
                                                                {"taskType", task.task_type}}));
}

boost::asio::awaitable<void> DispatchIntake::no_subscriber(const DispatchTask& task,
                                                           std::shared_ptr<SinkFanout> sinks) {
  if (auto critical = build_os_notification(task)) {
    log()->info("Critical task notification title={} body={}", critical->title, critical->body);
    notify(task, "critical", *critical);
  }
  if (auto warning = handle_critical_unsubscribed(task)) {
    log()->info("Default handler notification title={} body={}", warning->title, warning->body);
    notify(task, "warning", *warning);
    co_return;
  }
  std::size_t fanned = 0;
  if (sinks) {
    try {
      auto fan = sinks->fanout_route_for_no_subscriber(task);
      fanned = co_await std::move(fan);
    } catch (const std::exception& e) {
      log()->warn("dispatch intake: sink fan-out failed dispatch_id={} error={}", task.id, e.what());
    }
  }
  if (fanned > 0) {
    auto record = runtime::blocking([&] {
      if (tracker_) tracker_->delivered_to_inbox(task, "sink_router", "fanout_route");
    });
    co_await std::move(record);
    log()->debug("NoSubscriber task fanned out via SinkRouter dispatch_id={} total_enqueued={}",
                 task.id, fanned);
    co_return;
  }
  const auto action = decide_fallback(task);
  switch (action.kind) {
    case FallbackAction::Notify:
      notify(task, "info", action.notice);
      log()->info("Fallback OS notification for task {} title={} body={}", task.id,
                  action.notice.title, action.notice.body);
      break;
    case FallbackAction::Unhandled: {
      auto park = runtime::blocking([&] { park_unhandled(task); });
      co_await std::move(park);
      unhandled_->push(task, "no_subscriber", util::now_ms() / 1000);
      break;
    }
    case FallbackAction::Discard:
      log()->debug("Discarded task {} ({})", task.id, task.task_type);
      break;
  }
}

boost::asio::awaitable<IntakeResult> DispatchIntake::handle(DispatchTask task) {
  log()->debug("dispatch intake: task dispatch_id={} task_type={} data={}", task.id,
               task.task_type, util::json::dump(task.data));
  // Creation, persistence and the gates.
  auto before = runtime::blocking([&]() -> std::optional<std::pair<std::string, GateDecision>> {
    if (tracker_) tracker_->created(task);
    if (store_) {
      try {
        const auto row = store_->enqueue(task);
        if (tracker_) {
          tracker_->record(task, "queued", std::nullopt,
                           boost::json::object{{"persisted", true},
                                               {"max_attempts", row.max_attempts}});
        }
      } catch (const std::exception& e) {
        log()->warn("dispatch_queue.enqueue failed; routing continues in-memory only "
                    "dispatch_id={} error={}",
                    task.id, e.what());
      }
    }
    for (const auto& gate : gates_) {
      if (!gate->matches(task)) continue;
      auto d = gate->evaluate(task);
      if (d.kind != GateDecision::Pass) return std::pair{std::string(gate->name()), std::move(d)};
    }
    return std::nullopt;
  });
  auto stopped = co_await std::move(before);
  std::shared_ptr<SinkFanout> sinks;
  PipelineTrigger trigger;
  {
    std::lock_guard lock(slots_mu_);
    sinks = sinks_;
    trigger = pipeline_trigger_;
  }
  if (trigger) {
    try {
      trigger(task);
    } catch (const std::exception& e) {
      log()->warn("dispatch intake: pipeline trigger failed dispatch_id={} error={}", task.id, e.what());
    }
  }
  if (business_ && task.task_type.starts_with("message.")) {
    auto mirror = runtime::blocking([&] { mirror_message_to_ui(task, *business_, hub_.get()); });
    co_await std::move(mirror);
  }
  if (sinks && task.task_type.starts_with("message.")) {
    try {
      auto fan = sinks->fanout(task);
      co_await std::move(fan);
    } catch (const std::exception& e) {
      log()->warn("dispatch intake: sink fan-out failed dispatch_id={} error={}", task.id, e.what());
    }
  }
  if (stopped) {
    const auto& [gate, d] = *stopped;
    const std::string actor = "gate:" + gate;
    auto end = runtime::blocking([&] {
      if (d.kind == GateDecision::Reject) {
        log()->info("DispatchTask rejected by gate dispatch_id={} task_type={} gate={} reason={}",
                    task.id, task.task_type, gate, d.reason);
        if (tracker_) tracker_->rejected(task, gate, d.reason);
        cancel_pending(task, actor, d.reason);
      } else {
        log()->info("DispatchTask delivered to inbox by gate (no agent routing) dispatch_id={} "
                    "task_type={} gate={}",
                    task.id, task.task_type, gate);
        if (tracker_) tracker_->delivered_to_inbox(task, gate, "deliver_to_inbox");
        cancel_pending(task, actor, "deliver_to_inbox");
      }
    });
    co_await std::move(end);
    co_return IntakeResult{{}, gate};
  }

  auto routing = router_->route(task);
  RouteOutcome outcome = co_await std::move(routing);

  if (outcome.status == RouteStatus::NoSubscriber && passive(task)) {
    log()->debug("DispatchTask routed (passive event, no subscriber, will be discarded) "
                 "dispatch_id={} task_type={}",
                 task.id, task.task_type);
  } else {
    log()->info("DispatchTask routed dispatch_id={} task_type={} route_status={} matched=[{}]",
                task.id, task.task_type, display_text(outcome.status),
                fmt::join(outcome.agents, ","));
  }
  auto after = runtime::blocking([&]() -> bool {
    if (tracker_) tracker_->routed(task, outcome.status, outcome.agents);
    if (outcome.status != RouteStatus::Delivered && !outcome.keep_row) {
      return cancel_pending(task, "router", cancel_reason(outcome.status));
    }
    return true;
  });
  const bool ended_here = co_await std::move(after);
  // A re-sent copy whose row another copy already ended leaves the follow-up to that copy.
  if (outcome.status == RouteStatus::NoSubscriber && ended_here) {
    auto sequence = no_subscriber(task, std::move(sinks));
    co_await std::move(sequence);
  }
  co_return IntakeResult{std::move(outcome), std::nullopt};
}

}  // namespace nolva::dispatch
