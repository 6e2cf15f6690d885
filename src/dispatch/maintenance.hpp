#pragma once

// The background work that keeps an account's dispatch queue correct and bounded:
// - the reaper: every pass returns expired claims to pending (or ends them failed once
//   their attempts are used up) and re-sends, bounded, the pending rows that nothing is
//   routing (reclaimed, retried, or left by a full inbox) into the intake;
// - the boot replay: once per mount, releases the claims of the previous process and
//   re-sends every pending row in priority order;
// - the clean-up: terminal rows past their retention, old lifecycle events, expired and
//   consumed unhandled dispatches;
// - the backlog publisher: the backlog figures to the UI every period.
// Every loop runs until its token is cancelled; a failing pass is logged and the next
// one tries again. SQL runs on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <cstdint>
#include <memory>
#include <optional>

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

struct ReaperSettings {
  std::chrono::milliseconds period{30'000};
  int64_t reclaim_limit = 250;
  // A pending row older than this that no copy is routing is re-sent.
  std::chrono::milliseconds stale_after{30'000};
  // At most this many re-sends per pass (a full intake ends the pass's re-sends early).
  int64_t resend_limit = 64;
};

struct CleanupSettings {
  std::chrono::milliseconds period{3'600'000};
  int64_t done_retention_ms = 604'800'000;
  int64_t failed_retention_ms = 2'592'000'000;
  int64_t cancelled_retention_ms = 604'800'000;
  int64_t event_retention_ms = 2'592'000'000;
  // Retention sweeps of other stores that keep their rows in the queue database (the
  // inbox's): given a connection and now, the rows deleted. Each runs once per pass.
  std::vector<std::pair<std::string, std::function<uint64_t(db::Connection&, int64_t)>>>
      queue_sweeps;
};

struct ReplayReport {
  uint64_t claimed_reset = 0;
  uint64_t pending_seen = 0;
  uint64_t pending_replayed = 0;
};

struct ReaperPass {
  uint64_t reclaimed = 0;
  uint64_t failed = 0;
  uint64_t resent = 0;
};

// One reaper pass; exposed for tests.
boost::asio::awaitable<ReaperPass> reaper_pass(std::shared_ptr<DispatchQueueStore> store,
                                               std::shared_ptr<DispatchTracker> tracker,
                                               std::shared_ptr<DispatchRouter> router,
                                               runtime::Channel<DispatchTask> intake,
                                               ReaperSettings settings);
boost::asio::awaitable<void> run_reaper(std::shared_ptr<DispatchQueueStore> store,
                                        std::shared_ptr<DispatchTracker> tracker,
                                        std::shared_ptr<DispatchRouter> router,
                                        runtime::Channel<DispatchTask> intake,
                                        ReaperSettings settings, runtime::CancellationToken token);

// Releases the claims made before `claimed_before` (an earlier process's) and sends up to
// `limit` pending rows enqueued before `enqueued_before` (the start of this pipeline) into
// the intake in priority order, waiting for room (racing `token`).
boost::asio::awaitable<ReplayReport> replay_persistent_queue(
    std::shared_ptr<DispatchQueueStore> store, runtime::Channel<DispatchTask> intake,
    int64_t claimed_before, int64_t enqueued_before, int64_t limit,
    runtime::CancellationToken token);

// The data clean-up of one pass: terminal queue rows, old events, unhandled dispatches.
void cleanup_pass(DispatchQueueStore& store, const std::optional<db::DbPool>& business,
                  const CleanupSettings& settings, int64_t now);
// Also drops the router's debounce keys older than five minutes and the expired parked
// tasks (`router` and `unhandled` may be null).
boost::asio::awaitable<void> run_cleanup(std::shared_ptr<DispatchQueueStore> store,
                                         std::optional<db::DbPool> business,
                                         std::shared_ptr<DispatchRouter> router,
                                         std::shared_ptr<UnhandledQueue> unhandled,
                                         CleanupSettings settings,
                                         runtime::CancellationToken token);

// Keeps a running dispatch's claim alive: every `period` (the first one period after the
// start) the row's lease is pushed kLeaseMs into the future while the row is still claimed.
// Ends when `token` is cancelled (the run is over) or the row is no longer claimed.
boost::asio::awaitable<void> run_lease_renewer(std::shared_ptr<DispatchQueueStore> store,
                                               std::string dispatch_id,
                                               std::chrono::milliseconds period,
                                               runtime::CancellationToken token);

boost::asio::awaitable<void> run_backlog_publisher(std::shared_ptr<DispatchQueueStore> store,
                                                   std::shared_ptr<ws::WsManager> hub,
                                                   std::chrono::milliseconds period,
                                                   runtime::CancellationToken token);

}  // namespace nolva::dispatch
