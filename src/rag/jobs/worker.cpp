#include "rag/jobs/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "log/logging.hpp"
#include "rag/jobs/store_call.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "util/time.hpp"

namespace nolva::rag::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::milliseconds;

namespace {

auto log() { return logging::get("rag::jobs::worker"); }

struct StageSpan {
  std::uint8_t begins, spans;
};

StageSpan span_of(IngestJobStage s) {
  switch (s) {
    case IngestJobStage::kQueued:
      return {0, 0};
    case IngestJobStage::kParsing:
      return {0, 25};
    case IngestJobStage::kChunking:
      return {25, 5};
    case IngestJobStage::kEmbedding:
      return {65, 30};
    case IngestJobStage::kExtracting:
      return {30, 35};
    case IngestJobStage::kMerging:
      return {95, 5};
    case IngestJobStage::kDone:
      return {100, 0};
  }
  return {0, 0};
}

asio::awaitable<void> sleep_for(milliseconds d) {
  auto& clock = runtime::steady_clock();
  co_await clock.sleep_until(clock.now() + d);
}

asio::awaitable<void> sleep_or_stop(runtime::CancellationToken token, milliseconds d) {
  auto race = runtime::first_of(sleep_for(d), token.cancelled());
  co_await std::move(race);
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, runtime::OneShotSender<T> tx) {
  auto value = co_await std::move(work);
  tx.send(std::move(value));
}

// Runs `work` as its own task and waits for it at most `limit`; none when it did not
// finish in time (or ended with an exception). Work that overruns goes on in `tasks`.
template <class T>
asio::awaitable<std::optional<T>> bounded(std::shared_ptr<runtime::TaskGroup> tasks,
                                          asio::awaitable<T> work, milliseconds limit,
                                          std::string name) {
  auto channel = runtime::oneshot<T>();
  auto rx = std::move(channel.second);
  auto ex = co_await asio::this_coro::executor;
  tasks->spawn(ex, deliver<T>(std::move(work), std::move(channel.first)), std::move(name));
  auto wait = runtime::with_timeout(limit, rx.receive());
  auto got = co_await std::move(wait);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

enum class HookCall { kStarted, kCompleted, kFailed, kCancelled };

// Owns copies of everything it passes, so it may outlive the worker's wait.
asio::awaitable<bool> call_hook_owned(std::shared_ptr<JobLifecycleHook> hook, HookCall which,
                                      IngestJob job, bj::value result, IngestJobError error,
                                      bool will_retry) {
  // A hook cannot change a job's outcome: what it throws is logged and passed over.
  std::string failure;
  try {
    switch (which) {
      case HookCall::kStarted:
        co_await hook->on_started(job);
        break;
      case HookCall::kCompleted:
        co_await hook->on_completed(job, result);
        break;
      case HookCall::kFailed:
        co_await hook->on_failed(job, error, will_retry);
        break;
      case HookCall::kCancelled:
        co_await hook->on_cancelled(job);
        break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    log()->warn("ingest lifecycle hook failed job_id={} error={}", job.id, failure);
  co_return true;
}

asio::awaitable<JobOutcome> run_owned(std::shared_ptr<PipelineRunner> runner, IngestJob job,
                                      ProgressFn progress, runtime::CancellationToken token) {
  const auto stage = job.stage;
  std::string failure;
  try {
    auto call = runner->run(std::move(job), std::move(progress), std::move(token));
    auto outcome = co_await std::move(call);
    co_return outcome;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return IngestJobError{stage, fmt::format("处理失败：{}", failure), true};
}

asio::awaitable<std::vector<JobOutcome>> run_batch_owned(
    std::shared_ptr<PipelineRunner> runner, std::vector<IngestJob> jobs, ProgressFn progress,
    std::vector<runtime::CancellationToken> tokens) {
  const auto n = jobs.size();
  std::string failure;
  try {
    auto call = runner->run_batch(std::move(jobs), std::move(progress), std::move(tokens));
    auto outcomes = co_await std::move(call);
    co_return outcomes;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::vector<JobOutcome>(
      n, JobOutcome(
             IngestJobError{IngestJobStage::kQueued, fmt::format("处理失败：{}", failure), true}));
}

// The job's identity for a report; the figures are the caller's.
IngestJobProgress report_of(const IngestJob& job) {
  auto p = IngestJobProgress::of(job);
  p.error.reset();
  return p;
}

IngestJobProgress cancelled_report(const IngestJob& job) {
  auto p = report_of(job);
  p.status = IngestJobStatus::kCancelled;
  p.stage = job.stage;
  p.stage_progress = 0;
  p.total_progress = stage_begins(job.stage);
  p.message = "cancelled";
  return p;
}

// Progress speed and the estimate of the time left, for one job.
struct EtaTracker {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::optional<double> rate;  // percentage points per millisecond
  Clock::time_point started = Clock::now();
  Clock::time_point last_at = started;
  std::uint8_t last_total = 0;

  static std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
  }
  static std::uint64_t to_ms(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
      return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  }

  std::optional<std::uint64_t> update(std::uint8_t total) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    const auto elapsed = whole_ms(last_at, now);
    if (elapsed >= 2 && total > last_total) {
      const double sample = static_cast<double>(total - last_total) / static_cast<double>(elapsed);
      rate = rate ? 0.7 * *rate + 0.3 * sample : sample;
    }
    last_total = total;
    last_at = now;
    if (total >= 100) return 0;
    const double remaining = 100.0 - total;
    if (rate && *rate > std::numeric_limits<double>::epsilon()) return to_ms(remaining / *rate);
    const auto since = whole_ms(started, now);
    if (total == 0 || since == 0) return std::nullopt;
    return to_ms(static_cast<double>(since) / total * remaining);
  }
};

std::uint64_t random_backoff_ms() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return 250 + rng() % 500;
}

}  // namespace

std::uint8_t stage_begins(IngestJobStage stage) { return span_of(stage).begins; }

std::uint8_t overall_percent(IngestJobStage stage, std::uint8_t percent) {
  const auto s = span_of(stage);
  const unsigned p = std::min<unsigned>(percent, 100);
  return static_cast<std::uint8_t>(std::min<unsigned>(100, s.begins + p * s.spans / 100));
}

std::uint64_t retry_delay_ms(std::uint64_t base_ms, std::uint32_t attempts) {
  constexpr std::uint64_t kCap = 30000;
  const std::uint32_t shift = attempts <= 1 ? 0 : attempts - 1;
  if (base_ms == 0) return 0;
  if (shift >= 63) return kCap;
  const std::uint64_t factor = std::uint64_t{1} << shift;
  if (base_ms > std::numeric_limits<std::uint64_t>::max() / factor) return kCap;
  return std::min(base_ms * factor, kCap);
}

std::shared_ptr<BatchEmitGate::Slot> BatchEmitGate::slot(std::string_view batch_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(batch_id);
  if (it == slots_.end())
    it = slots_.emplace(std::string(batch_id), std::make_shared<Slot>()).first;
  return it->second;
}

void RunningTokens::insert(const std::string& id, runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(id, std::move(token));
}

bool RunningTokens::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return false;
  tokens_.erase(it);
  return true;
}

bool RunningTokens::cancel(std::string_view id) {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return false;
    token = std::move(it->second);
    tokens_.erase(it);
  }
  token->cancel();
  return true;
}

bool RunningTokens::contains(std::string_view id) const {
  std::lock_guard lock(mu_);
  return tokens_.find(id) != tokens_.end();
}

asio::awaitable<void> broadcast_batch(std::optional<std::string> batch_id,
                                      std::shared_ptr<JobStore> store,
                                      std::shared_ptr<ProgressEmitter> emitter,
                                      std::shared_ptr<BatchEmitGate> gate) {
  if (!batch_id) co_return;
  auto slot = gate->slot(*batch_id);
  auto guard = co_await slot->mu.lock();
  std::vector<IngestJob> jobs;
  try {
    auto op = store_call([store, id = *batch_id] { return store->list_by_batch(id); });
    jobs = co_await std::move(op);
  } catch (const std::exception&) {
    co_return;
  }
  auto progress = BatchProgress::compute(*batch_id, jobs, util::now_ms());
  if (!progress) co_return;
  if (progress->queued + progress->running > 0) {
    emitter->emit_batch_progress(std::move(*progress));
  } else if (!slot->done_sent) {
    slot->done_sent = true;
    emitter->emit_batch_done(std::move(*progress));
  }
}

asio::awaitable<void> WorkerLoop::run_forever(WorkerLoop w) {
  while (!w.shutdown.is_cancelled()) {
    bool handled = false;
    std::optional<std::string> failure;
    try {
      handled = co_await w.tick();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      if (failure->find("database is locked") != std::string::npos ||
          failure->find("SQLITE_BUSY") != std::string::npos) {
        log()->warn("claim contended; backing off error={}", *failure);
      } else {
        log()->error("worker tick failed; backing off error={}", *failure);
      }
      co_await sleep_for(milliseconds(random_backoff_ms()));
      continue;
    }
    if (handled) continue;
    auto wait =
        runtime::first_of(w.wakeup->notified(), sleep_or_stop(w.shutdown, w.limits.idle_poll));
    co_await std::move(wait);
  }
}

asio::awaitable<bool> WorkerLoop::tick() {
  std::vector<IngestJob> jobs;
  if (!task_type) {
    auto op = store_call([s = store] {
      std::vector<IngestJob> out;
      if (auto j = s->claim_next()) out.push_back(std::move(*j));
      return out;
    });
    jobs = co_await std::move(op);
  } else {
    auto op = store_call([s = store, t = *task_type, n = std::max<std::uint32_t>(claim_size, 1)] {
      return s->claim_batch_by_type(t, n);
    });
    jobs = co_await std::move(op);
  }
  if (jobs.empty()) co_return false;
  if (jobs.size() == 1) {
    co_await process(std::move(jobs.front()));
  } else {
    co_await process_batch(std::move(jobs));
  }
  co_return true;
}

namespace {

// The pieces of a worker the helpers below need.
struct Ends {
  const WorkerLoop& w;

  asio::awaitable<bool> hook(HookCall which, const IngestJob& job, bj::value result = nullptr,
                             IngestJobError error = {}, bool will_retry = false) const {
    auto call =
        call_hook_owned(w.hook, which, job, std::move(result), std::move(error), will_retry);
    auto wait = bounded<bool>(w.stragglers, std::move(call), w.limits.hook_timeout,
                              std::string("rag ingest hook"));
    auto done = co_await std::move(wait);
    if (!done) log()->warn("ingest lifecycle hook did not finish in time job_id={}", job.id);
    co_return done.has_value();
  }

  // A finishing write, tried a few times. None when the store could not be written.
  template <class F>
  asio::awaitable<std::optional<ChildCounts>> finish_write(F write) const {
    std::string failure;
    for (int attempt = 1; attempt <= std::max(1, w.limits.finish_attempts); ++attempt) {
      bool failed = false;
      try {
        auto op = store_call(write);
        auto counts = co_await std::move(op);
        co_return counts;
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
      }
      if (failed && attempt < w.limits.finish_attempts)
        co_await sleep_for(w.limits.finish_pause * attempt);
    }
    log()->error("ingest job outcome not stored; left for start-up recovery error={}", failure);
    co_return std::nullopt;
  }

  asio::awaitable<void> cancelled(const IngestJob& job) const {
    auto op = store_call([s = w.store, id = job.id] { return s->mark_cancelled(id); });
    try {
      co_await std::move(op);
    } catch (const std::exception&) {
    }
    auto told = hook(HookCall::kCancelled, job);
    co_await std::move(told);
    w.emitter->emit_job_done(cancelled_report(job));
  }

  // The worker is stopping: the job goes back to the queue, no final report.
  asio::awaitable<void> released(const IngestJob& job) const {
    auto op = store_call([s = w.store, id = job.id] { return s->release_claim(id); });
    try {
      co_await std::move(op);
    } catch (const std::exception&) {
    }
  }
};

IngestJobError timed_out_error(const IngestJob& job) {
  return {job.stage, "处理超时，稍后重试", true};
}

}  // namespace

asio::awaitable<void> WorkerLoop::process(IngestJob job) {
  const Ends ends{*this};
  auto tracker = std::make_shared<EtaTracker>();
  ProgressFn progress = [emitter = emitter, tracker, base = report_of(job)](IngestJobStage s,
                                                                            std::uint8_t p) {
    const auto total = overall_percent(s, p);
    const auto eta = tracker->update(total);
    auto report = base;
    report.status = IngestJobStatus::kRunning;
    report.stage = s;
    report.stage_progress = p;
    report.total_progress = total;
    report.eta_ms = eta;
    emitter->emit_job_progress(std::move(report));
  };

  // Registered before on_started, so a cancel arriving right after the claim reaches the run.
  auto token = shutdown.child();
  running_tokens->insert(job.id, token);
  auto told = ends.hook(HookCall::kStarted, job);
  const bool started = co_await std::move(told);

  bool timed_out = false;
  JobOutcome outcome = cancelled_error();
  if (!started) {
    outcome = IngestJobError{job.stage, "生命周期回调超时，稍后重试", true};
  } else if (!token.is_cancelled()) {
    auto run = run_owned(runner, job, progress, token);
    auto wait = bounded<JobOutcome>(stragglers, std::move(run), limits.job_budget,
                                    std::string("rag ingest run"));
    auto got = co_await std::move(wait);
    if (got) {
      outcome = std::move(*got);
    } else {
      timed_out = true;
      token.cancel();
      outcome = timed_out_error(job);
    }
  }
  const bool ours = running_tokens->remove(job.id);

  if (token.is_cancelled() && !timed_out) {
    if (ours && shutdown.is_cancelled()) {
      co_await ends.released(job);
      co_return;
    }
    co_await ends.cancelled(job);
    co_await broadcast_batch(job.batch_id, store, emitter, batch_gate);
    co_return;
  }
  const auto status = co_await finalize_terminal(job, std::move(outcome));
  if (status == IngestJobStatus::kQueued) wakeup->notify_one();
  co_await broadcast_batch(job.batch_id, store, emitter, batch_gate);
}

asio::awaitable<void> WorkerLoop::process_batch(std::vector<IngestJob> jobs) {
  const Ends ends{*this};
  for (auto& j : jobs) j.status = IngestJobStatus::kRunning;
  auto batch_token = shutdown.child();
  std::vector<runtime::CancellationToken> tokens;
  std::vector<std::optional<JobOutcome>> outcomes(jobs.size());
  std::vector<std::size_t> to_run;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    tokens.push_back(batch_token.child());
    running_tokens->insert(jobs[i].id, tokens.back());
    auto told = ends.hook(HookCall::kStarted, jobs[i]);
    const bool started = co_await std::move(told);
    if (started) {
      to_run.push_back(i);
    } else {
      outcomes[i] = IngestJobError{jobs[i].stage, "生命周期回调超时，稍后重试", true};
    }
  }

  std::optional<std::string> common_batch;
  for (const auto& j : jobs)
    if (j.batch_id) {
      common_batch = j.batch_id;
      break;
    }
  std::vector<IngestJobProgress> bases;
  std::vector<IngestJob> run_jobs;
  std::vector<runtime::CancellationToken> run_tokens;
  for (auto i : to_run) {
    auto base = report_of(jobs[i]);
    base.batch_id = common_batch;
    base.attempts = jobs.front().attempts;
    bases.push_back(std::move(base));
    run_jobs.push_back(jobs[i]);
    run_tokens.push_back(tokens[i]);
  }
  ProgressFn progress = [emitter = emitter, bases = std::move(bases)](IngestJobStage s,
                                                                      std::uint8_t p) {
    const auto total = overall_percent(s, p);
    for (auto report : bases) {
      report.status = IngestJobStatus::kRunning;
      report.stage = s;
      report.stage_progress = p;
      report.total_progress = total;
      emitter->emit_job_progress(std::move(report));
    }
  };

  bool timed_out = false;
  if (!run_jobs.empty()) {
    const auto n = run_jobs.size();
    auto run = run_batch_owned(runner, std::move(run_jobs), progress, std::move(run_tokens));
    auto wait = bounded<std::vector<JobOutcome>>(stragglers, std::move(run),
                                                 limits.job_budget * static_cast<int>(n),
                                                 std::string("rag ingest batch"));
    auto got = co_await std::move(wait);
    if (!got) {
      timed_out = true;
      batch_token.cancel();
      for (auto i : to_run) outcomes[i] = timed_out_error(jobs[i]);
    } else {
      for (std::size_t k = 0; k < to_run.size() && k < got->size(); ++k)
        outcomes[to_run[k]] = std::move((*got)[k]);
    }
  }

  std::set<std::string> batches;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    const bool ours = running_tokens->remove(job.id);
    if (tokens[i].is_cancelled() && !timed_out) {
      if (ours && shutdown.is_cancelled()) {
        co_await ends.released(job);
        continue;
      }
      co_await ends.cancelled(job);
    } else {
      // A runner that gave no outcome for a job fails it retryably rather than leaving it
      // running until the next start.
      JobOutcome outcome =
          outcomes[i] ? std::move(*outcomes[i])
                      : JobOutcome(IngestJobError{job.stage, "处理结果缺失，稍后重试", true});
      co_await finalize_terminal(job, std::move(outcome));
    }
    if (job.batch_id) batches.insert(*job.batch_id);
  }
  for (const auto& b : batches) co_await broadcast_batch(b, store, emitter, batch_gate);
}

asio::awaitable<IngestJobStatus> WorkerLoop::finalize_terminal(const IngestJob& job,
                                                               JobOutcome outcome) {
  const Ends ends{*this};
  const auto& parent = job.parent_job_id;
  const auto* value = std::get_if<bj::value>(&outcome);
  const auto* error = std::get_if<IngestJobError>(&outcome);
  const bool will_retry = error && error->retryable && job.attempts < job.max_attempts;
  std::optional<std::int64_t> retry_at;
  if (will_retry)
    retry_at =
        util::now_ms() + static_cast<std::int64_t>(retry_delay_ms(retry_base_ms, job.attempts));
  std::optional<bj::value> result;
  if (value) result = *value;
  auto stored = co_await ends.finish_write([&] {
    ChildCounts c;
    if (value && parent) return store->complete_child(job.id, *parent, result);
    if (value) c.applied = store->mark_completed(job.id, result);
    if (error && parent) return store->fail_child(job.id, *parent, *error, retry_at);
    if (error) c.applied = store->mark_failed(job.id, *error, retry_at);
    return c;
  });
  if (!stored) co_return IngestJobStatus::kRunning;
  if (!stored->applied) {
    co_await ends.cancelled(job);
    co_return IngestJobStatus::kCancelled;
  }
  if (stored->aggregate_released && aggregate_wakeup) aggregate_wakeup->notify_one();

  if (value) {
    auto told = ends.hook(HookCall::kCompleted, job, *value);
    co_await std::move(told);
    auto report = report_of(job);
    report.status = IngestJobStatus::kCompleted;
    report.stage = IngestJobStage::kDone;
    report.stage_progress = 100;
    report.total_progress = 100;
    report.eta_ms = 0;
    report.message = "completed";
    emitter->emit_job_done(std::move(report));
    co_return IngestJobStatus::kCompleted;
  }
  auto told = ends.hook(HookCall::kFailed, job, nullptr, *error, will_retry);
  co_await std::move(told);
  auto report = report_of(job);
  report.status = will_retry ? IngestJobStatus::kQueued : IngestJobStatus::kFailed;
  report.stage = error->stage;
  report.stage_progress = 0;
  report.total_progress = stage_begins(error->stage);
  report.message = error->message;
  report.error = *error;
  emitter->emit_job_done(std::move(report));
  co_return will_retry ? IngestJobStatus::kQueued : IngestJobStatus::kFailed;
}

}  // namespace nolva::rag::jobs
