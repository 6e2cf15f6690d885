#pragma once

// The dispatch service of one mounted account: its queue store, tracker, router and
// intake, and the background loops (intake, boot replay, reaper, clean-up, backlog
// publisher). Every loop runs on a child of the account's token in the service's task
// group; stop() closes the router and the intake, cancels the loops and waits for them,
// so nothing is delivered for an account after it stopped.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/services.hpp"
#include "db/pool.hpp"
#include "dispatch/cancel.hpp"
#include "dispatch/intake.hpp"
#include "dispatch/maintenance.hpp"
#include "dispatch/queue_store.hpp"
#include "dispatch/router.hpp"
#include "dispatch/sources.hpp"
#include "dispatch/tracker.hpp"
#include "runtime/task_group.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::dispatch {

struct DispatchOptions {
  ReaperSettings reaper;
  CleanupSettings cleanup;
  std::chrono::milliseconds backlog_period{2'000};
  int64_t replay_limit = 100'000;
  // Claims made before this instant belong to an earlier process and are released by the
  // boot replay; none: the start of this process.
  std::optional<int64_t> claimed_before;
  std::size_t intake_capacity = kIntakeCapacity;
  // The periodic tasks of the account.
  std::vector<TimerConfig> timers{{"demand.poll_check", std::chrono::seconds(300)},
                                  {"system.stats_sync", std::chrono::seconds(900)}};
  // Whether start() tells the routing that the application is in the foreground.
  bool emit_foreground = true;
  // Whether the platform's event channel runs for the account (only the start-up log says).
  bool platform_events = false;
};

// What the boot replay waits for before it re-sends old rows (the resident agents and
// their subscriptions being in place): true to go on, false when the signal will never
// come. Raced against the account's token.
using ReplayGate = std::function<boost::asio::awaitable<bool>()>;

// The epoch-ms time this process started (taken when the library is loaded).
int64_t process_start_ms();

class DispatchService : public account::AccountService {
 public:
  // `business` may be absent (no unhandled rows); `hub` may be null.
  DispatchService(db::DbPool queue, std::optional<db::DbPool> business,
                  std::shared_ptr<ws::WsManager> hub, DispatchOptions options = {});

  std::string_view name() const override { return "dispatch"; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

  const std::shared_ptr<DispatchQueueStore>& store() const { return store_; }
  const std::shared_ptr<DispatchTracker>& tracker() const { return tracker_; }
  const std::shared_ptr<DispatchRouter>& router() const { return router_; }
  // The intake: its channel for producers, and the sink and pipeline-trigger slots.
  const std::shared_ptr<DispatchIntake>& intake() const { return intake_; }
  const db::DbPool& queue_pool() const { return store_->pool(); }
  // Cancels queued and running dispatches; its registry holds the running ones' tokens.
  const std::shared_ptr<CancelService>& cancel_service() const { return cancel_; }
  const std::shared_ptr<CancelRegistry>& cancel_registry() const { return cancel_->registry(); }

  // Holds the boot replay until `gate` answers; call before start().
  void set_replay_gate(ReplayGate gate);

  // Offers a task without waiting; the error when the intake is full or closed.
  std::expected<void, std::string> try_offer(DispatchTask task) const;
  // Offers a task, waiting at most `wait` for room; the error when none came or the
  // intake is closed.
  boost::asio::awaitable<std::expected<void, std::string>> offer(DispatchTask task,
                                                                 std::chrono::milliseconds wait) const;
  // Whether the service runs (started and not stopped).
  bool running() const;
  // The boot replay's report once it has ended.
  std::optional<ReplayReport> replay_report() const;

 private:
  DispatchOptions options_;
  std::optional<db::DbPool> business_;
  std::shared_ptr<ws::WsManager> hub_;
  std::shared_ptr<DispatchQueueStore> store_;
  std::shared_ptr<DispatchTracker> tracker_;
  std::shared_ptr<DispatchRouter> router_;
  std::shared_ptr<DispatchIntake> intake_;
  std::shared_ptr<CancelService> cancel_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
  mutable std::mutex mu_;
  std::optional<runtime::CancellationToken> token_;
  bool stopped_ = false;
  ReplayGate replay_gate_;
  std::shared_ptr<std::mutex> replay_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<ReplayReport>> replay_ =
      std::make_shared<std::optional<ReplayReport>>();
};

}  // namespace nolva::dispatch
