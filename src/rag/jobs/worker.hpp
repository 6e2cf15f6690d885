#pragma once

// One ingest worker: claims due jobs, runs them through the runner, stores each outcome
// and reports it. The scheduler starts the workers; they share the store, the tokens of
// running jobs, the wake-up notifiers and the batch gate.
//
// Invariants:
// - Every job runs under its own token, a child of the worker's stop token (in a batch
//   too), so cancelling one job never stops its neighbours.
// - A run has a wall budget and every hook call a time limit; a run that overruns fails
//   retryably and is left to finish in the background, its late result dropped.
// - "completed" (or any final report) is sent only after the store has recorded it; a
//   finishing write is retried a few times, and one the store refuses because the job is
//   no longer running (it was cancelled meanwhile) ends the job as cancelled.
// - A job whose run the worker's own stop interrupted goes back to the queue, its attempt
//   given back; only a cancel through the scheduler ends a job cancelled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag/jobs/interfaces.hpp"
#include "rag/jobs/store.hpp"
#include "resources/notify.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_group.hpp"

namespace nolva::rag::jobs {

using Notifier = resources::Notify;

// Per batch id one slot: an async mutex over "the batch's completion notice was sent".
class BatchEmitGate {
 public:
  struct Slot {
    runtime::AsyncMutex mu;
    bool done_sent = false;  // guarded by mu
  };
  std::shared_ptr<Slot> slot(std::string_view batch_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// The tokens of the jobs workers are running, by job id. Thread-safe.
class RunningTokens {
 public:
  void insert(const std::string& id, runtime::CancellationToken token);
  // Removes the entry; whether it was still there.
  bool remove(std::string_view id);
  // Removes the entry and cancels its token; whether there was one.
  bool cancel(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, runtime::CancellationToken, std::less<>> tokens_;
};

struct WorkerLimits {
  std::chrono::milliseconds job_budget{std::chrono::minutes(15)};
  std::chrono::milliseconds hook_timeout{std::chrono::seconds(30)};
  // Tries of a finishing write, and the pause before the second (growing linearly).
  int finish_attempts = 5;
  std::chrono::milliseconds finish_pause{200};
  std::chrono::milliseconds idle_poll{500};
};

// The overall 0-100 figure of a stage and a percentage within it.
std::uint8_t overall_percent(IngestJobStage stage, std::uint8_t percent);
// Where a stage begins on the overall scale.
std::uint8_t stage_begins(IngestJobStage stage);
// min(base × 2^(attempts − 1), 30000), saturating.
std::uint64_t retry_delay_ms(std::uint64_t base_ms, std::uint32_t attempts);

// Sends the batch's progress, or its completion notice once per time it finishes.
boost::asio::awaitable<void> broadcast_batch(std::optional<std::string> batch_id,
                                             std::shared_ptr<JobStore> store,
                                             std::shared_ptr<ProgressEmitter> emitter,
                                             std::shared_ptr<BatchEmitGate> gate);

struct WorkerLoop {
  std::shared_ptr<JobStore> store;
  std::shared_ptr<ProgressEmitter> emitter;
  std::shared_ptr<PipelineRunner> runner;
  std::shared_ptr<Notifier> wakeup;
  runtime::CancellationToken shutdown;
  std::shared_ptr<RunningTokens> running_tokens;
  std::shared_ptr<JobLifecycleHook> hook;
  std::shared_ptr<Notifier> aggregate_wakeup;  // may be null
  std::shared_ptr<BatchEmitGate> batch_gate;
  std::uint64_t retry_base_ms = 100;
  std::uint32_t claim_size = 1;
  std::optional<TaskType> task_type;
  WorkerLimits limits;
  // Runs and hook calls that outlived their limits finish here; the owner awaits it on stop.
  std::shared_ptr<runtime::TaskGroup> stragglers;

  // Ends when `shutdown` is cancelled (after the claim in hand is handled).
  static boost::asio::awaitable<void> run_forever(WorkerLoop worker);

  // True when a job was claimed and handled, false when nothing was due; throws RagError
  // when the claim failed.
  boost::asio::awaitable<bool> tick();
  boost::asio::awaitable<void> process(IngestJob job);
  boost::asio::awaitable<void> process_batch(std::vector<IngestJob> jobs);
  // Stores and reports a run's outcome; the status the job was given (running when the
  // store could not be written, cancelled when the job was cancelled meanwhile).
  boost::asio::awaitable<IngestJobStatus> finalize_terminal(const IngestJob& job,
                                                            JobOutcome outcome);
};

}  // namespace nolva::rag::jobs
