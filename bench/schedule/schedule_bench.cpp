// Scheduler hot paths: how late a due schedule reaches the intake, the due-row pass the
// loop makes over the whole table, the unified schedule list, and cron evaluation.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "api/schedules/routes.hpp"
#include "db/pool.hpp"
#include "runtime/runtime.hpp"
#include "schedule/cron.hpp"
#include "schedule/scheduler.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace nolva;

struct QueueFile {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_sched_" + util::uuid_v4());
  db::DbPool pool = [this] {
    std::filesystem::create_directories(dir);
    return db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  }();
  ~QueueFile() { std::filesystem::remove_all(dir); }
};

schedule::AgentSchedule row(int i, int64_t next) {
  schedule::AgentSchedule s;
  s.id = "sch_" + util::uuid_v4();
  s.owner_agent_id = "agent_" + std::to_string(i % 7);
  s.target = schedule::TargetConversation{"ses_" + std::to_string(i)};
  s.task_kind = i % 10 == 0 ? "agent.run_plan" : "agent.chat_turn";
  s.payload = boost::json::object{{"message", "look at the orders"}, {"n", i}};
  switch (i % 4) {
    case 0: s.spec = schedule::SpecOnce{next}; break;
    case 1: s.spec = schedule::SpecDelay{60'000}; break;
    case 2: s.spec = schedule::SpecInterval{3'600'000, std::nullopt}; break;
    default: s.spec = schedule::SpecCron{"0 9 * * 1-5"}; break;
  }
  s.next_fire_at = next;
  s.created_at = 1;
  return s;
}

void fill(const db::DbPool& pool, int n, int64_t now) {
  auto conn = pool.get();
  conn->exec("BEGIN");
  for (int i = 0; i < n; ++i) schedule::upsert(*conn, row(i, now + (i % 2 ? -1000 : 3'600'000) + i));
  conn->exec("COMMIT");
}

// One firing pass's look at the table: the enabled due rows (half of them here).
void BM_DueRowPass(benchmark::State& state) {
  QueueFile f;
  const int64_t now = util::now_ms();
  fill(f.pool, static_cast<int>(state.range(0)), now);
  auto conn = f.pool.get();
  std::size_t due = 0;
  for (auto _ : state) {
    due = schedule::load_due(*conn, now).rows.size();
    benchmark::DoNotOptimize(due);
  }
  state.counters["due_rows"] = static_cast<double>(due);
}
BENCHMARK(BM_DueRowPass)->Arg(1000)->Unit(benchmark::kMillisecond);

// GET /api/schedules/unified without the HTTP layer: read, shape, sort, serialise.
void BM_UnifiedList(benchmark::State& state) {
  QueueFile f;
  const int64_t now = util::now_ms();
  fill(f.pool, static_cast<int>(state.range(0)), now);
  auto conn = f.pool.get();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = schedule::load_pending(*conn).rows;
    boost::json::monotonic_resource arena;
    const auto text =
        util::json::dump(api::schedules::unified_entries(std::move(rows), now, boost::json::storage_ptr(&arena)));
    bytes = text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UnifiedList)->Arg(10000)->Unit(benchmark::kMillisecond);

// How late a once schedule, due 300 ms after registration, reaches the intake (the loop
// wakes at least once a second). Wall time per iteration ~0.3 s; the counter is the goal.
void BM_FireAccuracy(benchmark::State& state) {
  QueueFile f;
  runtime::Channel<dispatch::DispatchTask> intake(64);
  auto service = std::make_shared<schedule::SchedulerService>(
      f.pool, [intake] { return std::optional(intake); }, nullptr, schedule::FireAllowed{});
  runtime::CancellationToken account;
  service->start(account);
  auto handle = *service->handle();
  double worst = 0, total = 0;
  int n = 0;
  for (auto _ : state) {
    const int64_t due = util::now_ms() + 300;
    auto s = row(n, due);
    s.spec = schedule::SpecOnce{due};
    boost::asio::co_spawn(runtime::global().executor(), handle.register_schedule(s), boost::asio::use_future).get();
    while (!intake.try_receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double late = static_cast<double>(util::now_ms() - due);
    worst = std::max(worst, late);
    total += late;
    ++n;
  }
  boost::asio::co_spawn(runtime::global().executor(), service->stop(), boost::asio::use_future).get();
  state.counters["late_ms_mean"] = n ? total / n : 0;
  state.counters["late_ms_worst"] = worst;
}
BENCHMARK(BM_FireAccuracy)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CronNext(benchmark::State& state) {
  const int64_t now = util::now_ms();
  for (auto _ : state) benchmark::DoNotOptimize(schedule::cron_next_after_local("0 9 * * 1-5", now));
}
BENCHMARK(BM_CronNext);

}  // namespace

namespace {

// The read alone, for comparison with the whole unified list.
void BM_LoadRows(benchmark::State& state) {
  QueueFile f;
  fill(f.pool, static_cast<int>(state.range(0)), nolva::util::now_ms());
  auto conn = f.pool.get();
  for (auto _ : state) benchmark::DoNotOptimize(schedule::load_pending(*conn).rows.size());
}
BENCHMARK(BM_LoadRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
