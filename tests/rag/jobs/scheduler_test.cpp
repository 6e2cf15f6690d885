#include "rag/jobs/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "fixture.hpp"
#include "rag/jobs/parse_runner.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "ws/manager.hpp"

namespace nolva::rag::jobs {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::job_of;
using testing::run;

// Every report, in the order it was sent.
class RecordingEmitter final : public ProgressEmitter {
 public:
  struct Event {
    std::string type;
    IngestJobProgress job;
    BatchProgress batch;
  };
  void emit_job_progress(IngestJobProgress p) override {
    add({"RagJobProgress", std::move(p), {}});
  }
  void emit_job_done(IngestJobProgress p) override { add({"RagJobDone", std::move(p), {}}); }
  void emit_batch_progress(BatchProgress p) override {
    add({"RagBatchProgress", {}, std::move(p)});
  }
  void emit_batch_done(BatchProgress p) override { add({"RagBatchDone", {}, std::move(p)}); }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<IngestJobProgress> done(const std::string& id) const {
    std::vector<IngestJobProgress> out;
    for (const auto& e : events())
      if (e.type == "RagJobDone" && e.job.job_id == id) out.push_back(e.job);
    return out;
  }
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.type == type;
    return n;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A runner whose behaviour each test picks per job id.
class ScriptedRunner final : public PipelineRunner {
 public:
  enum class Mode { kSucceed, kFailRetryable, kHoldUntilCancelled, kHang, kDropTable };
  std::function<Mode(const IngestJob&)> mode = [](const IngestJob&) { return Mode::kSucceed; };
  std::function<void()> on_hang;
  std::atomic<int> runs{0};
  std::atomic<bool> drop_last_outcome{false};

  asio::awaitable<JobOutcome> run(IngestJob job, ProgressFn progress,
                                  runtime::CancellationToken cancel) override {
    ++runs;
    progress(IngestJobStage::kParsing, 50);
    progress(IngestJobStage::kChunking, 100);
    switch (mode(job)) {
      case Mode::kSucceed:
        break;
      case Mode::kFailRetryable:
        co_return IngestJobError{IngestJobStage::kEmbedding, "flaky", true};
      case Mode::kHoldUntilCancelled:
        co_await cancel.cancelled();
        break;
      case Mode::kHang: {
        auto& clock = runtime::steady_clock();
        co_await clock.sleep_until(clock.now() + 1h);
        break;
      }
      case Mode::kDropTable: {
        auto op = runtime::blocking([this] { drop(); });
        co_await std::move(op);
        break;
      }
    }
    co_return bj::value(bj::object{{"id", job.id}});
  }

  asio::awaitable<std::vector<JobOutcome>> run_batch(
      std::vector<IngestJob> jobs, ProgressFn progress,
      std::vector<runtime::CancellationToken> cancels) override {
    auto all = PipelineRunner::run_batch(std::move(jobs), std::move(progress), std::move(cancels));
    auto out = co_await std::move(all);
    if (drop_last_outcome && !out.empty()) out.pop_back();
    co_return out;
  }
  std::function<void()> drop;
};

// A hook whose on_started never ends for the chosen jobs.
class StallingHook final : public JobLifecycleHook {
 public:
  std::atomic<int> started{0};
  asio::awaitable<void> on_started(const IngestJob&) override {
    ++started;
    auto& clock = runtime::steady_clock();
    co_await clock.sleep_until(clock.now() + 1h);
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits.job_budget = 20s;
    limits.hook_timeout = 20s;
    limits.finish_attempts = 2;
    limits.finish_pause = 10ms;
    limits.idle_poll = 50ms;
  }
  void TearDown() override {
    if (scheduler) run(scheduler->stop(2s));
  }
  void start(std::uint32_t workers = 1) {
    scheduler = std::make_shared<IngestJobScheduler>(db.store, emitter, workers, 10, limits);
    run(scheduler->start(runtime::global().executor(), runner));
  }
  std::string enqueue(IngestJob j) { return run(scheduler->enqueue(std::move(j))); }
  IngestJob row(const std::string& id) { return db.store->get(id).value(); }
  bool ends_as(const std::string& id, IngestJobStatus s) {
    return eventually([&] { return row(id).status == s; });
  }

  testing::JobsDb db;
  WorkerLimits limits;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<IngestJobScheduler> scheduler;
};

TEST_F(SchedulerTest, AQueuedJobRunsWithStagesInOrderAndItsBatchFinishesOnce) {
  start();
  auto j = job_of("");
  j.batch_id = "b1";
  j.status = IngestJobStatus::kRunning;
  j.stage = IngestJobStage::kDone;
  const auto id = enqueue(j);
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.rfind("job-", 0), 0u);
  ASSERT_TRUE(ends_as(id, IngestJobStatus::kCompleted));
  ASSERT_TRUE(eventually([&] { return emitter->count("RagBatchDone") == 1; }));

  std::vector<std::string> seen;
  for (const auto& e : emitter->events()) {
    if (e.job.job_id != id && e.type != "RagBatchDone") continue;
    seen.push_back(e.type == "RagJobProgress" ? std::string(to_text(e.job.stage)) : e.type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"parsing", "chunking", "RagJobDone", "RagBatchDone"}));
  const auto done = emitter->done(id);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, IngestJobStatus::kCompleted);
  EXPECT_EQ(done[0].message, "completed");
  EXPECT_EQ(row(id).result->at("id").as_string(), id);

  // Another job of the finished batch re-arms its completion notice.
  auto k = job_of("second");
  k.batch_id = "b1";
  enqueue(k);
  ASSERT_TRUE(ends_as("second", IngestJobStatus::kCompleted));
  EXPECT_TRUE(eventually([&] { return emitter->count("RagBatchDone") == 2; }));
}

TEST_F(SchedulerTest, RetryableFailuresComeBackUntilTheAttemptsRunOut) {
  runner->mode = [](const IngestJob&) { return ScriptedRunner::Mode::kFailRetryable; };
  start();
  enqueue(job_of("j"));
  ASSERT_TRUE(ends_as("j", IngestJobStatus::kFailed));
  // The final report follows the stored outcome.
  ASSERT_TRUE(eventually([&] { return emitter->done("j").size() == 3; }));
  const auto done = emitter->done("j");
  EXPECT_EQ(done[0].status, IngestJobStatus::kQueued);
  EXPECT_EQ(done[1].status, IngestJobStatus::kQueued);
  EXPECT_EQ(done[2].status, IngestJobStatus::kFailed);
  EXPECT_EQ(done[2].message, "flaky");
  EXPECT_EQ(done[2].total_progress, 65);  // where embedding begins
  EXPECT_EQ(row("j").attempts, 3u);

  // A retry queues it afresh.
  runner->mode = [](const IngestJob&) { return ScriptedRunner::Mode::kSucceed; };
  EXPECT_TRUE(run(scheduler->retry("j")));
  EXPECT_TRUE(ends_as("j", IngestJobStatus::kCompleted));
  EXPECT_FALSE(run(scheduler->retry("j")));
}

TEST_F(SchedulerTest, CancellingARunningJobDropsItsResult) {
  runner->mode = [](const IngestJob&) { return ScriptedRunner::Mode::kHoldUntilCancelled; };
  start();
  enqueue(job_of("j"));
  ASSERT_TRUE(eventually([&] { return scheduler->is_running("j") && runner->runs == 1; }));
  EXPECT_EQ(testing::error_text([&] { run(scheduler->delete_job("j")); }),
            "Job error: job is still running — cancel it first");
  run(scheduler->cancel("j"));
  ASSERT_TRUE(eventually([&] { return emitter->done("j").size() == 1; }));
  EXPECT_EQ(row("j").status, IngestJobStatus::kCancelled);
  EXPECT_FALSE(row("j").result);
  EXPECT_EQ(emitter->done("j")[0].message, "cancelled");
  EXPECT_TRUE(run(scheduler->delete_job("j")));
}

TEST_F(SchedulerTest, ARunPastItsBudgetFailsRetryablyAndTheWorkerGoesOn) {
  limits.job_budget = 200ms;
  runner->mode = [](const IngestJob& j) {
    return j.id == "slow" ? ScriptedRunner::Mode::kHang : ScriptedRunner::Mode::kSucceed;
  };
  start();
  auto slow = job_of("slow");
  slow.max_attempts = 1;
  enqueue(slow);
  ASSERT_TRUE(ends_as("slow", IngestJobStatus::kFailed));
  const auto e = row("slow").error.value();
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.message, "处理超时，稍后重试");
  enqueue(job_of("next"));
  EXPECT_TRUE(ends_as("next", IngestJobStatus::kCompleted));
}

TEST_F(SchedulerTest, AStalledStartHookFailsTheJobRetryablyWithoutRunningIt) {
  limits.hook_timeout = 100ms;
  scheduler = std::make_shared<IngestJobScheduler>(db.store, emitter, 1, 10, limits);
  auto hook = std::make_shared<StallingHook>();
  run(scheduler->set_lifecycle(hook));
  run(scheduler->start(runtime::global().executor(), runner));
  auto j = job_of("j");
  j.max_attempts = 1;
  enqueue(j);
  ASSERT_TRUE(ends_as("j", IngestJobStatus::kFailed));
  EXPECT_TRUE(row("j").error->retryable);
  EXPECT_EQ(runner->runs, 0);
}

TEST_F(SchedulerTest, CompletedIsReportedOnlyOnceStored) {
  runner->drop = [&] { db.exec("DROP TABLE rag_ingest_jobs"); };
  runner->mode = [](const IngestJob&) { return ScriptedRunner::Mode::kDropTable; };
  start();
  enqueue(job_of("j"));
  ASSERT_TRUE(eventually([&] { return runner->runs == 1; }));
  // Give the worker time to try (and fail) its finishing writes.
  eventually([] { return false; }, 500ms);
  EXPECT_TRUE(emitter->done("j").empty());
}

TEST_F(SchedulerTest, StoppingMidRunPutsTheJobBackWithItsAttempt) {
  runner->mode = [](const IngestJob&) { return ScriptedRunner::Mode::kHoldUntilCancelled; };
  start();
  enqueue(job_of("j"));
  ASSERT_TRUE(eventually([&] { return scheduler->is_running("j"); }));
  run(scheduler->stop(5s));
  const auto j = row("j");
  EXPECT_EQ(j.status, IngestJobStatus::kQueued);
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_TRUE(emitter->done("j").empty());
}

TEST_F(SchedulerTest, DeletingAParentStopsItsRunningChildren) {
  runner->mode = [](const IngestJob& j) {
    return j.id.starts_with("child") ? ScriptedRunner::Mode::kHoldUntilCancelled
                                     : ScriptedRunner::Mode::kSucceed;
  };
  start();
  // One parent removed on its own, one with every finished job.
  for (const bool all : {false, true}) {
    const std::string parent = all ? "parent-all" : "parent-one";
    const std::string child = all ? "child-all" : "child-one";
    enqueue(job_of(parent));
    ASSERT_TRUE(ends_as(parent, IngestJobStatus::kCompleted));
    db.store->emit_children(parent, {testing::child_of(child, parent, TaskType::kEmbed, "h")});
    ASSERT_TRUE(eventually([&] { return scheduler->is_running(child); }));
    if (all) {
      EXPECT_GE(run(scheduler->delete_terminal_jobs()), 1u);
    } else {
      EXPECT_TRUE(run(scheduler->delete_job(parent)));
    }
    EXPECT_TRUE(eventually([&] { return !scheduler->is_running(child); }));
    EXPECT_FALSE(db.store->get(child));
    EXPECT_FALSE(db.store->get(parent));
  }
}

TEST_F(SchedulerTest, EachJobOfAClaimedBatchHasItsOwnToken) {
  runner->mode = [](const IngestJob& j) {
    return j.id == "b" ? ScriptedRunner::Mode::kHoldUntilCancelled : ScriptedRunner::Mode::kSucceed;
  };
  for (const auto* id : {"a", "b", "c"}) {
    auto j = job_of(id, 0, id[0]);
    j.task_type = TaskType::kEmbed;
    db.store->insert(j);
  }
  scheduler = std::make_shared<IngestJobScheduler>(db.store, emitter, 1, 10, limits);
  run(scheduler->start_with_pools(runtime::global().executor(), runner,
                                  {{TaskType::kEmbed, 1, 3}}));
  ASSERT_TRUE(eventually([&] { return scheduler->is_running("b") && runner->runs == 2; }));
  run(scheduler->cancel("b"));
  ASSERT_TRUE(ends_as("c", IngestJobStatus::kCompleted));
  EXPECT_EQ(row("a").status, IngestJobStatus::kCompleted);
  EXPECT_EQ(row("b").status, IngestJobStatus::kCancelled);
}

TEST_F(SchedulerTest, AJobTheBatchRunnerLeftWithoutOutcomeFailsRetryably) {
  runner->drop_last_outcome = true;
  for (const auto* id : {"a", "b"}) {
    auto j = job_of(id, 0, id[0]);
    j.task_type = TaskType::kEmbed;
    j.max_attempts = 1;
    db.store->insert(j);
  }
  scheduler = std::make_shared<IngestJobScheduler>(db.store, emitter, 1, 10, limits);
  run(scheduler->start_with_pools(runtime::global().executor(), runner,
                                  {{TaskType::kEmbed, 1, 2}}));
  ASSERT_TRUE(ends_as("b", IngestJobStatus::kFailed));
  EXPECT_TRUE(row("b").error->retryable);
  EXPECT_EQ(row("a").status, IngestJobStatus::kCompleted);
}

TEST(WorkerMath, OverallPercentAndRetryDelays) {
  EXPECT_EQ(overall_percent(IngestJobStage::kParsing, 40), 10);
  EXPECT_EQ(overall_percent(IngestJobStage::kChunking, 100), 30);
  EXPECT_EQ(overall_percent(IngestJobStage::kExtracting, 50), 47);
  EXPECT_EQ(overall_percent(IngestJobStage::kEmbedding, 100), 95);
  EXPECT_EQ(overall_percent(IngestJobStage::kEmbedding, 250), 95);
  EXPECT_EQ(overall_percent(IngestJobStage::kDone, 0), 100);
  EXPECT_EQ(retry_delay_ms(100, 1), 100u);
  EXPECT_EQ(retry_delay_ms(100, 2), 200u);
  EXPECT_EQ(retry_delay_ms(100, 20), 30000u);
  EXPECT_EQ(retry_delay_ms(0, 5), 0u);
  EXPECT_EQ(retry_delay_ms(UINT64_MAX, 200), 30000u);
}

TEST(WsProgressEmitter, ThrottlesOneStageAcrossJobsButNeverFinalReports) {
  auto hub = std::make_shared<ws::WsManager>();
  auto rx = hub->subscribe("global");
  WsProgressEmitter emitter(hub, "global", 60000);
  auto report = [](std::string id, IngestJobStage s) {
    IngestJobProgress p;
    p.job_id = std::move(id);
    p.stage = s;
    return p;
  };
  emitter.emit_job_progress(report("a", IngestJobStage::kParsing));
  emitter.emit_job_progress(report("b", IngestJobStage::kParsing));   // dropped
  emitter.emit_job_progress(report("b", IngestJobStage::kChunking));  // stage change
  emitter.emit_job_progress(report("a", IngestJobStage::kParsing));   // stage change again
  emitter.emit_job_done(report("a", IngestJobStage::kDone));
  emitter.emit_job_done(report("a", IngestJobStage::kDone));
  std::vector<std::string> seen;
  while (auto m = rx.try_receive())
    seen.push_back(m->type() + ":" + std::string(m->payload()->at("job_id").as_string()) + ":" +
                   std::string(m->payload()->at("stage").as_string()));
  EXPECT_EQ(seen, (std::vector<std::string>{"RagJobProgress:a:parsing", "RagJobProgress:b:chunking",
                                            "RagJobProgress:a:parsing", "RagJobDone:a:done",
                                            "RagJobDone:a:done"}));
}

TEST(ParseChunkRunner, ParsesAFileUnderItsRootAndRefusesOthers) {
  nolva::testing::TempDir dir;
  const auto root = dir / "vault";
  std::filesystem::create_directories(root / "ab");
  std::ofstream(root / "ab" / "doc.md")
      << "# Title\n\nSome text.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  std::ofstream(dir / "secret.md") << "# not in the vault\n";
  auto runner = std::make_shared<ParseChunkRunner>(root, ParseChunkRunner::Settings{});
  std::vector<IngestJobStage> stages;
  ProgressFn progress = [&](IngestJobStage s, std::uint8_t) { stages.push_back(s); };
  auto job = job_of("j");
  job.source_path = "ab/doc.md";
  auto ok = run(runner->run(job, progress, {}));
  ASSERT_TRUE(std::holds_alternative<bj::value>(ok));
  EXPECT_EQ(std::get<bj::value>(ok).at("file_type").as_string(), "md");
  EXPECT_GE(std::get<bj::value>(ok).at("chunk_count").as_uint64(), 1u);
  EXPECT_EQ(stages, (std::vector<IngestJobStage>{IngestJobStage::kParsing, IngestJobStage::kParsing,
                                                 IngestJobStage::kChunking}));
  for (const auto& outside : {(dir / "secret.md").string(), std::string("../secret.md")}) {
    job.source_path = outside;
    auto refused = run(runner->run(job, progress, {}));
    ASSERT_TRUE(std::holds_alternative<IngestJobError>(refused)) << outside;
    EXPECT_FALSE(std::get<IngestJobError>(refused).retryable);
  }
}

}  // namespace
}  // namespace nolva::rag::jobs
