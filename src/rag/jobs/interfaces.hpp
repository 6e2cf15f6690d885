#pragma once

// The plug-in points of the ingest workers: the runner that does the work of a job, the
// hook told of each job's transitions, and the emitter of progress reports.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rag/jobs/job.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::rag::jobs {

// How far a runner has come: the stage and the percentage within it. Thread-safe; may be
// called from any thread (blocking threads included); never fails.
using ProgressFn = std::function<void(IngestJobStage stage, std::uint8_t percent)>;

// One job's outcome: its result, or why it failed.
using JobOutcome = std::variant<boost::json::value, IngestJobError>;

// The error of a job that was not run because its token was cancelled first.
IngestJobError cancelled_error();

// Does the work of claimed jobs. Implementations are shared by every worker and called
// concurrently, each call with its own job.
class PipelineRunner {
 public:
  virtual ~PipelineRunner() = default;

  // A runner may stop early once `cancel` is cancelled; what it returns then is discarded.
  virtual boost::asio::awaitable<JobOutcome> run(IngestJob job, ProgressFn progress,
                                                 runtime::CancellationToken cancel) = 0;

  // One outcome per job, in the order of `jobs`; `cancels` holds each job's own token
  // (same order). The default runs the jobs one after another and gives a job whose token
  // is cancelled before its turn the "cancelled" error without running it.
  virtual boost::asio::awaitable<std::vector<JobOutcome>> run_batch(
      std::vector<IngestJob> jobs, ProgressFn progress,
      std::vector<runtime::CancellationToken> cancels);
};

// Told of each transition of a job a worker runs; every operation defaults to nothing.
// Calls are awaited by the worker under a time limit; they cannot fail the job.
class JobLifecycleHook {
 public:
  virtual ~JobLifecycleHook() = default;
  virtual boost::asio::awaitable<void> on_started(const IngestJob& job);
  virtual boost::asio::awaitable<void> on_completed(const IngestJob& job,
                                                    const boost::json::value& result);
  virtual boost::asio::awaitable<void> on_failed(const IngestJob& job, const IngestJobError& error,
                                                 bool will_retry);
  virtual boost::asio::awaitable<void> on_cancelled(const IngestJob& job);
};

class NoopLifecycleHook final : public JobLifecycleHook {};

// Receives the workers' reports. Never waits, never fails.
class ProgressEmitter {
 public:
  virtual ~ProgressEmitter() = default;
  virtual void emit_job_progress(IngestJobProgress p) = 0;
  virtual void emit_job_done(IngestJobProgress p) = 0;
  virtual void emit_batch_progress(BatchProgress p) = 0;
  virtual void emit_batch_done(BatchProgress p) = 0;
};

// Sends the reports to one hub channel as "RagJobProgress", "RagJobDone",
// "RagBatchProgress" and "RagBatchDone". Job progress reports are throttled across all
// jobs: within one stage at most one per interval passes, a stage change always passes,
// and a report that finds the throttle busy is sent without looking at it (the throttle
// is only tried, never waited for).
class WsProgressEmitter final : public ProgressEmitter {
 public:
  static constexpr std::string_view kDefaultChannel = "global";
  static constexpr std::uint64_t kDefaultIntervalMs = 250;

  WsProgressEmitter(std::shared_ptr<ws::WsManager> hub, std::string channel,
                    std::uint64_t min_interval_ms);

  void emit_job_progress(IngestJobProgress p) override;
  void emit_job_done(IngestJobProgress p) override;
  void emit_batch_progress(BatchProgress p) override;
  void emit_batch_done(BatchProgress p) override;

 private:
  void send(std::string_view type, boost::json::object payload);

  std::shared_ptr<ws::WsManager> hub_;
  std::string channel_;
  std::uint64_t min_interval_ms_;
  std::mutex throttle_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
  std::optional<IngestJobStage> last_stage_;
};

}  // namespace nolva::rag::jobs
