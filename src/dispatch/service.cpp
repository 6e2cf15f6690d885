#include "dispatch/service.hpp"

#include "dispatch/gates.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {

namespace {
const int64_t kProcessStart = util::now_ms();
auto log() { return logging::get("dispatch::service"); }

boost::asio::awaitable<void> replay_task(std::shared_ptr<DispatchQueueStore> store,
                                         runtime::Channel<DispatchTask> intake, int64_t before,
                                         int64_t started, int64_t limit, runtime::CancellationToken token,
                                         std::shared_ptr<std::mutex> mu,
                                         std::shared_ptr<std::optional<ReplayReport>> out,
                                         ReplayGate gate) {
  if (gate) {
    auto wait = runtime::run_until_cancelled(token, gate());
    auto opened = co_await std::move(wait);
    if (!opened) {
      log()->debug("dispatch_queue boot replay cancelled before restore signal");
      co_return;
    }
    if (!*opened) {
      log()->warn("dispatch_queue boot replay: restore signal dropped; skipping replay");
      co_return;
    }
  }
  try {
    auto replay = replay_persistent_queue(std::move(store), std::move(intake), before, started,
                                          limit, token);
    auto report = co_await std::move(replay);
    log()->info("dispatch_queue boot replay complete claimed_reset={} pending_seen={} "
                "pending_replayed={}",
                report.claimed_reset, report.pending_seen, report.pending_replayed);
    std::lock_guard lock(*mu);
    *out = report;
  } catch (const std::exception& e) {
    log()->warn("dispatch_queue boot replay failed error={}", e.what());
  }
}
}  // namespace

int64_t process_start_ms() { return kProcessStart; }

DispatchService::DispatchService(db::DbPool queue, std::optional<db::DbPool> business,
                                 std::shared_ptr<ws::WsManager> hub, DispatchOptions options)
    : options_(std::move(options)),
      business_(std::move(business)),
      hub_(std::move(hub)),
      store_(std::make_shared<DispatchQueueStore>(queue)),
      tracker_(std::make_shared<DispatchTracker>(queue, hub_)),
      router_(std::make_shared<DispatchRouter>(store_, tracker_)),
      intake_(std::make_shared<DispatchIntake>(router_, store_, tracker_, business_,
                                               options_.intake_capacity)),
      cancel_(std::make_shared<CancelService>(store_, std::make_shared<CancelRegistry>(), tracker_)) {
  if (business_) intake_->set_gates({std::make_shared<AutoReplyGate>(*business_)});
  intake_->set_hub(hub_);
}

void DispatchService::start(runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  if (token_ || stopped_) return;
  token_ = token;
  // Rows written from here on belong to this pipeline's own intake, not to the replay.
  const int64_t started = util::now_ms() + 1;
  auto ex = runtime::current_or_global().executor();
  const auto& channel = intake_->channel();
  tasks_->spawn(ex, intake_->run(token.child()), "dispatch intake");
  tasks_->spawn(ex,
                replay_task(store_, channel, options_.claimed_before.value_or(kProcessStart), started,
                            options_.replay_limit, token.child(), replay_mu_, replay_,
                            replay_gate_),
                "dispatch boot replay");
  tasks_->spawn(ex, run_reaper(store_, tracker_, router_, channel, options_.reaper, token.child()),
                "dispatch reaper");
  tasks_->spawn(ex, run_cleanup(store_, business_, router_, intake_->unhandled(), options_.cleanup,
                            token.child()),
                "dispatch cleanup");
  tasks_->spawn(ex, run_backlog_publisher(store_, hub_, options_.backlog_period, token.child()),
                "dispatch backlog publisher");
  for (const auto& timer : options_.timers) {
    tasks_->spawn(ex, run_timer(timer, channel, token.child()), "dispatch timer " + timer.task_type);
  }
  log()->info("TimerManager registered {} timers", options_.timers.size());
  if (options_.emit_foreground) emit_app_foreground(channel);
  log()->info("DispatchTask pipeline started (timers={}, ws={})", options_.timers.size(),
              options_.platform_events ? "on" : "deferred");
}

void DispatchService::set_replay_gate(ReplayGate gate) {
  std::lock_guard lock(mu_);
  replay_gate_ = std::move(gate);
}

boost::asio::awaitable<void> DispatchService::stop() {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    token = token_;
  }
  // Nothing more reaches the account's agents, and producers see a closed intake.
  router_->close();
  intake_->channel().close();
  if (token) token->cancel();
  co_await tasks_->idle();
}

bool DispatchService::running() const {
  std::lock_guard lock(mu_);
  return token_ && !stopped_;
}

std::optional<ReplayReport> DispatchService::replay_report() const {
  std::lock_guard lock(*replay_mu_);
  return *replay_;
}

std::expected<void, std::string> DispatchService::try_offer(DispatchTask task) const {
  const auto& channel = intake_->channel();
  if (channel.is_closed()) return std::unexpected("dispatch intake is closed");
  if (!channel.try_send(std::move(task))) return std::unexpected("dispatch intake is full");
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> DispatchService::offer(
    DispatchTask task, std::chrono::milliseconds wait) const {
  const auto& channel = intake_->channel();
  auto send = runtime::with_timeout(wait, channel.send(std::move(task)));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected("dispatch intake is full");
  if (!*sent) co_return std::unexpected("dispatch intake is closed");
  co_return std::expected<void, std::string>{};
}

}  // namespace nolva::dispatch
