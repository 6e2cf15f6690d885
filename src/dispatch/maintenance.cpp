#include "dispatch/maintenance.hpp"

#include "dispatch/events.hpp"
#include "dispatch/records.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/ticker.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {

namespace {
auto log() { return logging::get("dispatch::queue"); }

// Waits for the next tick; false once the token is cancelled.
boost::asio::awaitable<bool> next_tick(runtime::IntervalTicker& ticker,
                                       const runtime::CancellationToken& token) {
  auto tick = runtime::run_until_cancelled(token, ticker.tick());
  auto got = co_await std::move(tick);
  co_return got.has_value();
}

// Reports one reclaimed row to the tracker.
void emit_reclaimed(const DispatchTracker& tracker, DispatchQueueStore& store,
                    const ReclaimedRow& r) {
  std::optional<DispatchQueueRow> row;
  try {
    row = store.get(r.id);
  } catch (const std::exception& e) {
    log()->warn("reaper.emit_reclaimed: store.get failed dispatch_id={} error={}", r.id, e.what());
    return;
  }
  if (!row) {
    log()->trace("reaper.emit_reclaimed: row vanished after reclaim dispatch_id={}", r.id);
    return;
  }
  auto task = row->parse_payload();
  if (!task) {
    log()->warn("reaper.emit_reclaimed: parse_payload failed dispatch_id={} error={}", r.id,
                task.error());
    return;
  }
  if (r.failed) {
    tracker.failed(*task, r.previous_agent_id, row->last_error.value_or(""), r.stuck_for_ms);
    return;
  }
  tracker.record(*task, "queued", std::nullopt,
                 boost::json::object{{"reclaimed", true},
                                     {"previous_agent_id", r.previous_agent_id},
                                     {"stuck_for_ms", r.stuck_for_ms},
                                     {"attempt", row->attempt}});
}

}  // namespace

boost::asio::awaitable<ReaperPass> reaper_pass(std::shared_ptr<DispatchQueueStore> store,
                                               std::shared_ptr<DispatchTracker> tracker,
                                               std::shared_ptr<DispatchRouter> router,
                                               runtime::Channel<DispatchTask> intake,
                                               ReaperSettings settings) {
  ReaperPass pass;
  auto reclaim = runtime::blocking([&]() -> std::vector<DispatchTask> {
    const int64_t now = util::now_ms();
    try {
      auto rows = store->reclaim_expired_leases(now, settings.reclaim_limit);
      if (rows.empty()) {
        log()->trace("dispatch_queue reaper: nothing to reclaim");
      } else {
        log()->info("dispatch_queue reaper: reclaimed expired leases count={}", rows.size());
      }
      for (const auto& r : rows) {
        if (r.failed) {
          ++pass.failed;
          log()->warn("dispatch_queue reaper: claim abandoned with no attempts left; row failed "
                      "dispatch_id={} previous_agent_id={}",
                      r.id, r.previous_agent_id);
        } else {
          ++pass.reclaimed;
          log()->debug("dispatch_queue reaper: row bounced to pending dispatch_id={} "
                       "previous_agent_id={} stuck_for_ms={}",
                       r.id, r.previous_agent_id, r.stuck_for_ms);
        }
        if (tracker) emit_reclaimed(*tracker, *store, r);
      }
    } catch (const std::exception& e) {
      log()->warn("dispatch_queue reaper: reclaim_expired_leases failed error={}", e.what());
    }
    // Pending rows nothing has routed for a while: reclaimed, retried, left by a full inbox.
    std::vector<DispatchTask> resend;
    try {
      const auto rows =
          store->list_pending_before(now - settings.stale_after.count(), settings.resend_limit);
      for (const auto& row : rows) {
        auto task = row.parse_payload();
        if (!task) {
          log()->warn("dispatch_queue reaper: failed to rehydrate task; skipping dispatch_id={} "
                      "error={}",
                      row.id, task.error());
          continue;
        }
        resend.push_back(std::move(*task));
      }
    } catch (const std::exception& e) {
      log()->warn("dispatch_queue reaper: listing pending rows failed error={}", e.what());
    }
    return resend;
  });
  auto resend = co_await std::move(reclaim);
  for (auto& task : resend) {
    const std::string id = task.id;
    router->forget(id);
    // Never waits: a full intake is busy anyway, the next pass tries again.
    if (!intake.try_send(std::move(task))) break;
    ++pass.resent;
    log()->debug("dispatch_queue reaper: pending row re-sent dispatch_id={}", id);
  }
  co_return pass;
}

boost::asio::awaitable<void> run_reaper(std::shared_ptr<DispatchQueueStore> store,
                                        std::shared_ptr<DispatchTracker> tracker,
                                        std::shared_ptr<DispatchRouter> router,
                                        runtime::Channel<DispatchTask> intake,
                                        ReaperSettings settings, runtime::CancellationToken token) {
  runtime::IntervalTicker ticker(settings.period);
  for (;;) {
    const bool go = co_await next_tick(ticker, token);
    if (!go) break;
    auto pass = reaper_pass(store, tracker, router, intake, settings);
    co_await std::move(pass);
  }
  log()->info("dispatch_queue reaper: cancelled, exiting");
}

boost::asio::awaitable<ReplayReport> replay_persistent_queue(
    std::shared_ptr<DispatchQueueStore> store, runtime::Channel<DispatchTask> intake,
    int64_t claimed_before, int64_t enqueued_before, int64_t limit,
    runtime::CancellationToken token) {
  ReplayReport report;
  auto load = runtime::blocking([&] {
    auto reclaimed = store->reclaim_claimed_before(util::now_ms(), claimed_before);
    if (!reclaimed.empty()) {
      log()->info("queue replay: reclaimed claimed rows from previous process count={}",
                  reclaimed.size());
      for (const auto& r : reclaimed) {
        log()->debug("queue replay: reclaimed dispatch_id={} previous_agent_id={} stuck_for_ms={} "
                     "failed={}",
                     r.id, r.previous_agent_id, r.stuck_for_ms, r.failed);
      }
    }
    report.claimed_reset = reclaimed.size();
    // Rows written after the pipeline started are the running intake's own.
    return store->list_pending_before(enqueued_before, limit);
  });
  const auto rows = co_await std::move(load);
  report.pending_seen = rows.size();
  if (static_cast<int64_t>(rows.size()) == limit) {
    log()->warn("queue replay: hit hard limit; remaining pending rows will be picked up after "
                "first reaper tick or on next boot limit={}",
                limit);
  }
  for (const auto& row : rows) {
    auto task = row.parse_payload();
    if (!task) {
      log()->warn("queue replay: failed to rehydrate task; skipping dispatch_id={} error={}",
                  row.id, task.error());
      continue;
    }
    // Room in the intake: no race to set up. Full: wait for room, racing the token.
    if (!intake.try_send(*task)) {
      auto send = runtime::run_until_cancelled(token, intake.send(std::move(*task)));
      auto sent = co_await std::move(send);
      if (!sent || !*sent) {
        log()->warn("queue replay: dispatch_sender closed; halting drain dispatch_id={}", row.id);
        break;
      }
    }
    ++report.pending_replayed;
  }
  if (report.pending_replayed > 0 || report.claimed_reset > 0) {
    log()->info("queue replay: complete claimed_reset={} pending_seen={} pending_replayed={}",
                report.claimed_reset, report.pending_seen, report.pending_replayed);
  } else {
    log()->debug("queue replay: nothing to do");
  }
  co_return report;
}

void cleanup_pass(DispatchQueueStore& store, const std::optional<db::DbPool>& business,
                  const CleanupSettings& s, int64_t now) {
  try {
    const auto c = store.cleanup_terminal_rows(now, s.done_retention_ms, s.failed_retention_ms,
                                               s.cancelled_retention_ms);
    if (c.total() == 0) {
      log()->trace("dispatch_queue cleanup: nothing to delete");
    } else {
      log()->info("dispatch_queue cleanup: terminal rows pruned done={} failed={} cancelled={} "
                  "total={}",
                  c.done, c.failed, c.cancelled, c.total());
    }
  } catch (const std::exception& e) {
    log()->warn("dispatch_queue cleanup: cleanup_terminal_rows failed error={}", e.what());
  }
  for (const auto& [name, sweep] : s.queue_sweeps) {
    try {
      auto conn = store.pool().get();
      if (const auto n = sweep(*conn, now); n > 0) {
        log()->info("{} cleanup: old rows pruned total={}", name, n);
      }
    } catch (const std::exception& e) {
      log()->warn("{} cleanup failed error={}", name, e.what());
    }
  }
  if (business) {
    try {
      auto conn = business->get();
      // A checkpoint serves a retry only: those of finished (finally failed, cancelled,
      // done) or vanished dispatches go, and so does any left untouched past the retention.
      std::vector<std::string> ids;
      {
        auto st = conn->prepare("SELECT dispatch_id FROM dispatch_checkpoints LIMIT 1000");
        while (st.step()) ids.push_back(st.column_text(0));
      }
      for (const auto& id : ids) {
        const auto row = store.get(id);
        if (!row || row->state == "failed" || row->state == "cancelled" || row->state == "done") {
          checkpoints::remove(*conn, id);
        }
      }
      checkpoints::delete_older_than(*conn, now - s.failed_retention_ms);
      // Times compared as times, whatever text form a row's value was written in.
      conn->execute("DELETE FROM unhandled_dispatches WHERE datetime(expires_at) < datetime('now')");
      conn->execute(
          "DELETE FROM unhandled_dispatches WHERE consumed_at IS NOT NULL AND "
          "datetime(consumed_at) < datetime('now', '-1 day')");
    } catch (const std::exception& e) {
      log()->warn("Periodic business cleanup failed error={}", e.what());
    }
  }
  try {
    auto conn = store.pool().get();
    events::delete_older_than(*conn, now - s.event_retention_ms);
    log()->debug("Periodic cleanup completed");
  } catch (const std::exception& e) {
    log()->warn("Periodic queue cleanup failed error={}", e.what());
  }
}

boost::asio::awaitable<void> run_cleanup(std::shared_ptr<DispatchQueueStore> store,
                                         std::optional<db::DbPool> business,
                                         std::shared_ptr<DispatchRouter> router,
                                         std::shared_ptr<UnhandledQueue> unhandled,
                                         CleanupSettings settings,
                                         runtime::CancellationToken token) {
  constexpr auto kDebounceKeep = std::chrono::minutes(5);
  runtime::IntervalTicker ticker(settings.period);
  for (;;) {
    const bool go = co_await next_tick(ticker, token);
    if (!go) break;
    auto pass = runtime::blocking([&] { cleanup_pass(*store, business, settings, util::now_ms()); });
    co_await std::move(pass);
    if (router) router->prune_debounce(DispatchRouter::Clock::now() - kDebounceKeep);
    if (unhandled) unhandled->prune(util::now_ms() / 1000);
  }
  log()->info("dispatch_queue cleanup: cancelled, exiting");
}

boost::asio::awaitable<void> run_lease_renewer(std::shared_ptr<DispatchQueueStore> store,
                                               std::string dispatch_id,
                                               std::chrono::milliseconds period,
                                               runtime::CancellationToken token) {
  runtime::IntervalTicker ticker(period);
  auto first = ticker.tick();  // due at once: the claim itself set the first deadline
  co_await std::move(first);
  for (;;) {
    const bool go = co_await next_tick(ticker, token);
    if (!go) break;
    auto renew = runtime::blocking([&]() -> std::optional<bool> {
      const int64_t lease_until = lease_deadline_now(kLeaseMs);
      try {
        const bool renewed = store->renew_lease(dispatch_id, lease_until);
        if (renewed) {
          log()->trace("lease renewed dispatch_id={} lease_until={}", dispatch_id, lease_until);
        }
        return renewed;
      } catch (const std::exception& e) {
        log()->warn("lease renewal failed dispatch_id={} error={}", dispatch_id, e.what());
        return std::nullopt;
      }
    });
    const auto renewed = co_await std::move(renew);
    if (renewed && !*renewed) {
      log()->warn("lease renewal: row no longer claimed; stopping renewer dispatch_id={}",
                  dispatch_id);
      co_return;
    }
  }
  log()->trace("lease renewer stopped (worker finished) dispatch_id={}", dispatch_id);
}

boost::asio::awaitable<void> run_backlog_publisher(std::shared_ptr<DispatchQueueStore> store,
                                                   std::shared_ptr<ws::WsManager> hub,
                                                   std::chrono::milliseconds period,
                                                   runtime::CancellationToken token) {
  runtime::IntervalTicker ticker(period);
  for (;;) {
    const bool go = co_await next_tick(ticker, token);
    if (!go) break;
    // With no page connected the snapshot would only be dropped (and logged as such).
    if (!hub || !hub->has_receivers("global")) continue;
    auto snap = runtime::blocking([&]() -> std::optional<QueueBacklogSnapshot> {
      try {
        return store->backlog_snapshot(util::now_ms());
      } catch (const std::exception& e) {
        log()->warn("backlog_publisher: backlog_snapshot failed error={}", e.what());
        return std::nullopt;
      }
    });
    auto s = co_await std::move(snap);
    if (s && hub) hub->broadcast("global", ws::WsMessage::of("QueueBacklogSnapshot", to_json(*s)));
  }
  log()->info("backlog_publisher: cancelled, exiting");
}

}  // namespace nolva::dispatch
