#pragma once

// The facade of the ingest job queue: starts the workers (one pool of any task type, or
// one pool per task type), and enqueues, reads, cancels, retries and deletes jobs.
//
// Keeps no job state of its own: jobs live in the store; in memory are the wake-up
// notifiers, the tokens of running jobs and the workers' tasks. Every store call runs on
// the blocking pool; a failure of that task itself is the job kind of RagError.
// Thread-safety: every operation may be called from any task at any time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rag/jobs/worker.hpp"
#include "runtime/semaphore.hpp"

namespace nolva::rag::jobs {

struct PoolSpec {
  TaskType task_type = TaskType::kPipeline;
  std::uint32_t workers = 1;     // 0 counts as 1
  std::uint32_t batch_size = 1;  // 0 counts as 1
};

class IngestJobScheduler {
 public:
  IngestJobScheduler(std::shared_ptr<JobStore> store, std::shared_ptr<ProgressEmitter> emitter,
                     std::uint32_t concurrency, std::uint64_t retry_base_ms,
                     WorkerLimits limits = {});

  boost::asio::awaitable<void> set_lifecycle(std::shared_ptr<JobLifecycleHook> hook);

  // Recovers orphaned jobs, then starts `concurrency` workers claiming any task type.
  // Throws RagError when the recovery fails (no worker is started then).
  boost::asio::awaitable<void> start(boost::asio::any_io_executor ex,
                                     std::shared_ptr<PipelineRunner> runner);
  boost::asio::awaitable<void> start_with_pools(boost::asio::any_io_executor ex,
                                                std::shared_ptr<PipelineRunner> runner,
                                                std::vector<PoolSpec> pools);
  // Stops every worker and waits for them (and for runs that outlived their budget) at
  // most `bound`. Jobs interrupted go back to the queue.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds bound);

  // Stores the job as queued (a fresh "job-<uuid>" id when it has none) and wakes its pool.
  boost::asio::awaitable<std::string> enqueue(IngestJob job);
  boost::asio::awaitable<std::optional<IngestJob>> get(std::string id);
  boost::asio::awaitable<std::vector<IngestJob>> list_active(std::int64_t limit);
  boost::asio::awaitable<std::vector<IngestJob>> list_recent(std::int64_t limit);
  boost::asio::awaitable<std::vector<IngestJob>> list_children(std::string id);
  boost::asio::awaitable<std::optional<BatchProgress>> batch_progress(std::string batch_id);
  // Stops the job's run and marks it cancelled when it is still active.
  boost::asio::awaitable<void> cancel(std::string id);
  // Stops the job and its direct children; returns the children cancelled.
  boost::asio::awaitable<std::uint64_t> cancel_cascade(std::string id);
  // A failed or cancelled job queued afresh (its children removed); whether it was.
  boost::asio::awaitable<bool> retry(std::string id);
  // Refuses a running job; cancels the job's running children before removing it.
  boost::asio::awaitable<bool> delete_job(std::string id);
  // Removes every finished job with its children; children still running are stopped.
  boost::asio::awaitable<std::uint64_t> delete_terminal_jobs();

  bool is_running(const std::string& id) const { return running_tokens_->contains(id); }
  const std::shared_ptr<JobStore>& store() const { return store_; }

 private:
  void wake_for(TaskType type);
  WorkerLoop worker_inputs(std::shared_ptr<PipelineRunner> runner,
                           std::shared_ptr<JobLifecycleHook> hook);
  boost::asio::awaitable<std::shared_ptr<JobLifecycleHook>> current_hook();

  std::shared_ptr<JobStore> store_;
  std::shared_ptr<ProgressEmitter> emitter_;
  std::shared_ptr<Notifier> wakeup_ = std::make_shared<Notifier>();
  runtime::CancellationToken shutdown_;
  std::shared_ptr<RunningTokens> running_tokens_ = std::make_shared<RunningTokens>();
  mutable std::mutex pools_mu_;
  std::map<TaskType, std::shared_ptr<Notifier>> pool_wakeups_;
  runtime::AsyncRwLock lifecycle_mu_;
  std::shared_ptr<JobLifecycleHook> lifecycle_ = std::make_shared<NoopLifecycleHook>();
  std::shared_ptr<BatchEmitGate> batch_gate_ = std::make_shared<BatchEmitGate>();
  std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
  std::shared_ptr<runtime::TaskGroup> stragglers_ = std::make_shared<runtime::TaskGroup>();
  std::uint32_t concurrency_;
  std::uint64_t retry_base_ms_;
  WorkerLimits limits_;
};

}  // namespace nolva::rag::jobs
