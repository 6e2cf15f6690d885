// Ingest queue throughput on a real rag.db file: a claim plus its finishing write, one job
// at a time and eight at a time, and jobs through the workers end to end with a runner
// that does no work. Items per second are jobs; compare runs as ratios.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "db/pool.hpp"
#include "rag/jobs/scheduler.hpp"
#include "runtime/runtime.hpp"
#include "util/time.hpp"

namespace {

using namespace nolva;
using namespace nolva::rag::jobs;
namespace fs = std::filesystem;

struct BenchDb {
  fs::path dir = fs::temp_directory_path() / fmt::format("nolva-jobs-bench-{}", util::now_ms());
  std::shared_ptr<JobStore> store;
  BenchDb() {
    fs::create_directories(dir);
    store =
        std::make_shared<JobStore>(db::DbPool::open((dir / "rag.db").string(), db::PoolScope::Rag));
  }
  ~BenchDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void fill(int n, int from) {
    for (int i = 0; i < n; ++i) {
      IngestJob j;
      j.id = fmt::format("job-{}", from + i);
      j.source_type = "file";
      j.max_attempts = 3;
      j.created_at = from + i;
      store->insert(j);
    }
  }
};

void claim_and_finish(benchmark::State& state, std::uint32_t batch) {
  BenchDb db;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.fill(static_cast<int>(batch), next);
    next += static_cast<int>(batch);
    state.ResumeTiming();
    auto jobs = db.store->claim_batch_by_type(TaskType::kPipeline, batch);
    for (const auto& j : jobs) db.store->mark_completed(j.id, boost::json::value(1));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_ClaimNextAndComplete(benchmark::State& state) { claim_and_finish(state, 1); }
BENCHMARK(BM_ClaimNextAndComplete)->Unit(benchmark::kMicrosecond);

void BM_ClaimEightAndComplete(benchmark::State& state) { claim_and_finish(state, 8); }
BENCHMARK(BM_ClaimEightAndComplete)->Unit(benchmark::kMicrosecond);

class InstantRunner final : public PipelineRunner {
 public:
  boost::asio::awaitable<JobOutcome> run(IngestJob, ProgressFn progress,
                                         runtime::CancellationToken) override {
    progress(IngestJobStage::kParsing, 100);
    co_return boost::json::value(nullptr);
  }
};

class CountingEmitter final : public ProgressEmitter {
 public:
  std::atomic<int> done{0};
  void emit_job_progress(IngestJobProgress) override {}
  void emit_job_done(IngestJobProgress) override { ++done; }
  void emit_batch_progress(BatchProgress) override {}
  void emit_batch_done(BatchProgress) override {}
};

boost::asio::awaitable<void> enqueue_round(std::shared_ptr<IngestJobScheduler> scheduler, int from,
                                           int n) {
  for (int i = 0; i < n; ++i) {
    IngestJob j;
    j.id = fmt::format("job-{}", from + i);
    j.source_type = "file";
    j.max_attempts = 3;
    auto op = scheduler->enqueue(std::move(j));
    co_await std::move(op);
  }
}

// Jobs through `workers` single-runner workers: enqueue, claim, run, store, report.
void BM_WorkersEndToEnd(benchmark::State& state) {
  const int per_round = 200;
  BenchDb db;
  auto emitter = std::make_shared<CountingEmitter>();
  auto scheduler = std::make_shared<IngestJobScheduler>(
      db.store, emitter, static_cast<std::uint32_t>(state.range(0)), 100);
  auto ex = runtime::global().executor();
  boost::asio::co_spawn(ex, scheduler->start(ex, std::make_shared<InstantRunner>()),
                        boost::asio::use_future)
      .get();
  int next = 0;
  for (auto _ : state) {
    const int target = emitter->done + per_round;
    boost::asio::co_spawn(ex, enqueue_round(scheduler, next, per_round), boost::asio::use_future)
        .get();
    next += per_round;
    while (emitter->done < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  boost::asio::co_spawn(ex, scheduler->stop(std::chrono::seconds(5)), boost::asio::use_future)
      .get();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
}
BENCHMARK(BM_WorkersEndToEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
