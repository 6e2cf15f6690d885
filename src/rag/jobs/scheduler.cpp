#include "rag/jobs/scheduler.hpp"

#include <algorithm>

#include "log/logging.hpp"
#include "rag/jobs/store_call.hpp"
#include "runtime/race.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace nolva::rag::jobs {

namespace asio = boost::asio;

namespace {

auto log() { return logging::get("rag::jobs::scheduler"); }

// Wakes the pool's waiters whenever the global notifier is woken, until `stop`.
asio::awaitable<void> fan_out(std::shared_ptr<Notifier> wakeup, runtime::CancellationToken stop,
                              std::shared_ptr<std::vector<std::shared_ptr<Notifier>>> pools) {
  while (!stop.is_cancelled()) {
    auto wait = runtime::first_of(wakeup->notified(), stop.cancelled());
    const bool woken = co_await std::move(wait);
    if (!woken) co_return;
    for (const auto& p : *pools) p->notify_one();
  }
}

}  // namespace

IngestJobScheduler::IngestJobScheduler(std::shared_ptr<JobStore> store,
                                       std::shared_ptr<ProgressEmitter> emitter,
                                       std::uint32_t concurrency, std::uint64_t retry_base_ms,
                                       WorkerLimits limits)
    : store_(std::move(store)),
      emitter_(std::move(emitter)),
      concurrency_(std::max<std::uint32_t>(concurrency, 1)),
      retry_base_ms_(retry_base_ms),
      limits_(limits) {}

asio::awaitable<void> IngestJobScheduler::set_lifecycle(std::shared_ptr<JobLifecycleHook> hook) {
  auto guard = co_await lifecycle_mu_.write();
  lifecycle_ = std::move(hook);
}

asio::awaitable<std::shared_ptr<JobLifecycleHook>> IngestJobScheduler::current_hook() {
  auto guard = co_await lifecycle_mu_.read();
  co_return lifecycle_;
}

WorkerLoop IngestJobScheduler::worker_inputs(std::shared_ptr<PipelineRunner> runner,
                                             std::shared_ptr<JobLifecycleHook> hook) {
  WorkerLoop w;
  w.store = store_;
  w.emitter = emitter_;
  w.runner = std::move(runner);
  w.wakeup = wakeup_;
  w.shutdown = shutdown_;
  w.running_tokens = running_tokens_;
  w.hook = std::move(hook);
  w.batch_gate = batch_gate_;
  w.retry_base_ms = retry_base_ms_;
  w.limits = limits_;
  w.stragglers = stragglers_;
  return w;
}

asio::awaitable<void> IngestJobScheduler::start(asio::any_io_executor ex,
                                                std::shared_ptr<PipelineRunner> runner) {
  auto op = store_call([s = store_] { return s->recover_orphans(); });
  const auto recovered = co_await std::move(op);
  if (recovered > 0) log()->info("RAG ingest scheduler recovered orphan jobs count={}", recovered);
  auto hook = co_await current_hook();
  for (std::uint32_t i = 0; i < concurrency_; ++i)
    tasks_->spawn(ex, WorkerLoop::run_forever(worker_inputs(runner, hook)), "rag ingest worker");
}

asio::awaitable<void> IngestJobScheduler::start_with_pools(asio::any_io_executor ex,
                                                           std::shared_ptr<PipelineRunner> runner,
                                                           std::vector<PoolSpec> pools) {
  auto op = store_call([s = store_] { return s->recover_orphans(); });
  const auto recovered = co_await std::move(op);
  if (recovered > 0)
    log()->info("RAG ingest scheduler recovered orphan jobs (multi-pool) count={}", recovered);
  auto hook = co_await current_hook();
  std::shared_ptr<Notifier> aggregate;
  if (std::any_of(pools.begin(), pools.end(),
                  [](const PoolSpec& p) { return p.task_type == TaskType::kAggregate; }))
    aggregate = std::make_shared<Notifier>();
  for (const auto& spec : pools) {
    auto notifier =
        spec.task_type == TaskType::kAggregate ? aggregate : std::make_shared<Notifier>();
    {
      std::lock_guard lock(pools_mu_);
      pool_wakeups_[spec.task_type] = notifier;
    }
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(spec.workers, 1); ++i) {
      auto w = worker_inputs(runner, hook);
      w.wakeup = notifier;
      w.aggregate_wakeup = aggregate;
      w.claim_size = std::max<std::uint32_t>(spec.batch_size, 1);
      w.task_type = spec.task_type;
      tasks_->spawn(ex, WorkerLoop::run_forever(std::move(w)), "rag ingest worker");
    }
  }
  auto targets = std::make_shared<std::vector<std::shared_ptr<Notifier>>>();
  {
    std::lock_guard lock(pools_mu_);
    for (const auto& [type, n] : pool_wakeups_) targets->push_back(n);
  }
  tasks_->spawn(ex, fan_out(wakeup_, shutdown_, targets), "rag ingest wake-up fan-out");
}

asio::awaitable<void> IngestJobScheduler::stop(std::chrono::milliseconds bound) {
  shutdown_.cancel();
  auto& clock = runtime::steady_clock();
  const auto deadline = clock.now() + bound;
  auto workers = runtime::first_of(tasks_->idle(), clock.sleep_until(deadline));
  const bool workers_done = co_await std::move(workers);
  auto late = runtime::first_of(stragglers_->idle(), clock.sleep_until(deadline));
  const bool late_done = co_await std::move(late);
  if (!workers_done || !late_done)
    log()->warn("RAG ingest workers still busy at stop workers={} runs={}", tasks_->running(),
                stragglers_->running());
}

void IngestJobScheduler::wake_for(TaskType type) {
  std::shared_ptr<Notifier> target;
  {
    std::lock_guard lock(pools_mu_);
    auto it = pool_wakeups_.find(type);
    if (it != pool_wakeups_.end()) target = it->second;
  }
  (target ? target : wakeup_)->notify_one();
}

asio::awaitable<std::string> IngestJobScheduler::enqueue(IngestJob job) {
  if (job.id.empty()) job.id = "job-" + util::uuid_v4();
  if (job.created_at == 0) job.created_at = util::now_ms();
  job.status = IngestJobStatus::kQueued;
  job.stage = IngestJobStage::kQueued;
  std::shared_ptr<BatchEmitGate::Slot> slot;
  std::optional<runtime::AsyncMutex::Guard> guard;
  if (job.batch_id) {
    slot = batch_gate_->slot(*job.batch_id);
    guard = co_await slot->mu.lock();
  }
  auto op = store_call([s = store_, &job] {
    s->insert(job);
    return true;
  });
  co_await std::move(op);
  if (slot) slot->done_sent = false;
  guard.reset();
  wake_for(job.task_type);
  co_return job.id;
}

asio::awaitable<std::optional<IngestJob>> IngestJobScheduler::get(std::string id) {
  auto op = store_call([s = store_, &id] { return s->get(id); });
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<IngestJob>> IngestJobScheduler::list_active(std::int64_t limit) {
  auto op = store_call([s = store_, limit] { return s->list_active(limit); });
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<IngestJob>> IngestJobScheduler::list_recent(std::int64_t limit) {
  auto op = store_call([s = store_, limit] { return s->list_recent(limit); });
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<IngestJob>> IngestJobScheduler::list_children(std::string id) {
  auto op = store_call([s = store_, &id] { return s->list_children(id); });
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<BatchProgress>> IngestJobScheduler::batch_progress(
    std::string batch_id) {
  auto op = store_call([s = store_, &batch_id] { return s->list_by_batch(batch_id); });
  auto jobs = co_await std::move(op);
  co_return BatchProgress::compute(batch_id, jobs, util::now_ms());
}

asio::awaitable<void> IngestJobScheduler::cancel(std::string id) {
  running_tokens_->cancel(id);
  auto op = store_call([s = store_, &id] { return s->mark_cancelled(id); });
  co_await std::move(op);
}

asio::awaitable<std::uint64_t> IngestJobScheduler::cancel_cascade(std::string id) {
  auto list = store_call([s = store_, &id] { return s->list_children(id); });
  const auto children = co_await std::move(list);
  for (const auto& c : children) running_tokens_->cancel(c.id);
  running_tokens_->cancel(id);
  auto op = store_call([s = store_, &id] { return s->cancel_cascade(id); });
  co_return co_await std::move(op);
}

asio::awaitable<bool> IngestJobScheduler::retry(std::string id) {
  // Children still running under a failed parent are stopped before they are removed.
  auto list = store_call([s = store_, &id] { return s->list_children(id); });
  const auto children = co_await std::move(list);
  for (const auto& c : children) running_tokens_->cancel(c.id);
  auto op = store_call([s = store_, &id] { return s->reset_for_retry(id); });
  const bool reset = co_await std::move(op);
  if (!reset) co_return false;
  auto read = store_call([s = store_, &id] { return s->get(id); });
  const auto job = co_await std::move(read);
  if (job) wake_for(job->task_type);
  co_return true;
}

asio::awaitable<bool> IngestJobScheduler::delete_job(std::string id) {
  if (running_tokens_->contains(id))
    throw RagError(RagError::Kind::Job, "job is still running — cancel it first");
  auto list = store_call([s = store_, &id] { return s->list_children(id); });
  const auto children = co_await std::move(list);
  auto op = store_call([s = store_, &id] { return s->remove(id); });
  // The children go with the job: stop the ones still running first, so that no worker
  // goes on with a row that no longer exists.
  auto job = store_call([s = store_, &id] { return s->get(id); });
  const auto current = co_await std::move(job);
  if (current && is_terminal(current->status))
    for (const auto& c : children) running_tokens_->cancel(c.id);
  const auto n = co_await std::move(op);
  co_return n != 0;
}

asio::awaitable<std::uint64_t> IngestJobScheduler::delete_terminal_jobs() {
  auto list = store_call([s = store_] { return s->active_children_of_finished_parents(); });
  const auto doomed = co_await std::move(list);
  for (const auto& id : doomed) running_tokens_->cancel(id);
  auto op = store_call([s = store_] { return s->delete_terminal(); });
  co_return co_await std::move(op);
}

}  // namespace nolva::rag::jobs
