// Queue store hot paths on one queue.db: claim + ack throughput and the backlog snapshot
// over a large table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <filesystem>
#include <random>

#include "db/pool.hpp"
#include "dispatch/queue_store.hpp"
#include "dispatch/service.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "util/ids.hpp"
#include "util/time.hpp"

namespace {

using namespace nolva;

std::filesystem::path fresh_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("bench_dq_" + util::uuid_v4());
  std::filesystem::create_directories(dir);
  return dir;
}

struct QueueFile {
  std::filesystem::path dir = fresh_dir();
  db::DbPool pool = db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  ~QueueFile() { std::filesystem::remove_all(dir); }
};

dispatch::DispatchTask task(int i) {
  auto t = dispatch::make_task("order.created", dispatch::DispatchCategory::Order,
                               dispatch::DispatchSource::Websocket);
  t.priority = static_cast<dispatch::DispatchPriority>(i % 3);
  t.data = boost::json::object{{"n", i}};
  return t;
}

// One enqueue, one claim and one ack per iteration.
void BM_EnqueueClaimAck(benchmark::State& state) {
  QueueFile f;
  dispatch::DispatchQueueStore store(f.pool);
  int i = 0;
  for (auto _ : state) {
    const auto t = task(i++);
    store.enqueue(t);
    auto row = store.mark_claimed(t.id, "agent", dispatch::lease_deadline_now(dispatch::kLeaseMs));
    benchmark::DoNotOptimize(row);
    store.mark_done(t.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueClaimAck)->Unit(benchmark::kMicrosecond);

// Claim + ack of rows already queued.
void BM_ClaimAck(benchmark::State& state) {
  QueueFile f;
  dispatch::DispatchQueueStore store(f.pool);
  std::vector<std::string> ids;
  for (int i = 0; i < 50'000; ++i) ids.push_back(store.enqueue(task(i)).id);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == ids.size()) {
      state.PauseTiming();
      for (int i = 0; i < 50'000; ++i) ids[i] = store.enqueue(task(i)).id;
      next = 0;
      state.ResumeTiming();
    }
    const auto& id = ids[next++];
    store.mark_claimed(id, "agent", dispatch::lease_deadline_now(dispatch::kLeaseMs));
    store.mark_done(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimAck)->Unit(benchmark::kMicrosecond);

// The backlog snapshot over 100,000 rows in mixed states.
void BM_BacklogSnapshot(benchmark::State& state) {
  QueueFile f;
  dispatch::DispatchQueueStore store(f.pool);
  {
    auto conn = f.pool.get();
    db::Transaction tx(*conn);
    const char* states[] = {"pending", "claimed", "done", "failed", "cancelled"};
    const int64_t now = util::now_ms();
    for (int i = 0; i < 100'000; ++i) {
      const auto t = task(i);
      const std::string st = states[i % 5];
      conn->execute(
          "INSERT INTO dispatch_queue (id, trace_id, state, priority, agent_id, attempt, "
          "max_attempts, task_type, lane, domain, payload, enqueued_at, done_at) VALUES "
          "(?1, ?1, ?2, ?3, ?4, 0, 3, 'order.created', 'business', 'nolvaai', '{}', ?5, ?6)",
          t.id, st, i % 3, st == "pending" ? std::optional<std::string>() : "agent_" + std::to_string(i % 20),
          now - i, st == "done" || st == "failed" || st == "cancelled" ? std::optional<int64_t>(now - i)
                                                                       : std::nullopt);
    }
    tx.commit();
    conn->exec("ANALYZE");
  }
  for (auto _ : state) {
    auto s = store.backlog_snapshot(util::now_ms());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BacklogSnapshot)->Unit(benchmark::kMillisecond);

// The boot replay's listing of 100,000 pending rows, payloads parsed.
void BM_ReplayListing(benchmark::State& state) {
  QueueFile f;
  dispatch::DispatchQueueStore store(f.pool);
  for (int i = 0; i < 100'000; ++i) store.enqueue(task(i));
  for (auto _ : state) {
    auto rows = store.list_pending_ordered(100'000);
    std::size_t parsed = 0;
    for (const auto& r : rows) parsed += r.parse_payload().has_value();
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReplayListing)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the offer into a running account pipeline to the copy in the subscriber's inbox:
// created and queued rows, the gates, the router's claim and the inbox send. The median
// and the 99th percentile of the batch are reported as counters (microseconds).
void BM_InjectToRouted(benchmark::State& state) {
  QueueFile f;
  dispatch::DispatchOptions o;
  o.timers.clear();
  o.emit_foreground = false;
  auto service = std::make_shared<dispatch::DispatchService>(f.pool, std::nullopt, nullptr, o);
  dispatch::DispatchSubscription all;
  all.task_types = {"*"};
  dispatch::PriorityInbox inbox = dispatch::PriorityInbox::with_capacities(1024, 1024, 1024);
  service->router()->register_subscriber("agent", all, inbox);
  runtime::CancellationToken token;
  service->start(token);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!service->try_offer(task(i++))) state.SkipWithError("intake full");
    while (!inbox.try_take()) std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  token.cancel();
  auto stop = service->stop();
  boost::asio::co_spawn(runtime::global().executor(), std::move(stop), boost::asio::use_future).get();
}
BENCHMARK(BM_InjectToRouted)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

// The boot replay of 100,000 pending rows: listed in priority order and sent into the
// intake, which a consumer drains as fast as it can.
void BM_Replay(benchmark::State& state) {
  QueueFile f;
  auto store = std::make_shared<dispatch::DispatchQueueStore>(f.pool);
  {
    auto conn = f.pool.get();
    db::Transaction tx(*conn);
    for (int i = 0; i < 100'000; ++i) {
      const auto t = task(i);
      conn->execute(
          "INSERT INTO dispatch_queue (id, trace_id, state, priority, attempt, max_attempts, "
          "task_type, lane, domain, payload, enqueued_at) VALUES (?1, ?2, 'pending', ?3, 0, 3, "
          "?4, 'business', ?5, ?6, ?7)",
          t.id, t.trace_id, static_cast<int64_t>(t.priority), t.task_type, t.domain,
          dispatch::to_json_text(t), int64_t{i});
    }
    tx.commit();
  }
  for (auto _ : state) {
    runtime::Channel<dispatch::DispatchTask> intake(512);
    std::atomic<bool> done{false};
    std::size_t drained = 0;
    std::thread consumer([&] {
      for (;;) {
        if (intake.try_receive()) {
          ++drained;
        } else if (done.load()) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
    auto replay = dispatch::replay_persistent_queue(store, intake, 0, util::now_ms() + 1, 100'000,
                                                    runtime::CancellationToken());
    auto report = boost::asio::co_spawn(runtime::global().executor(), std::move(replay),
                                        boost::asio::use_future).get();
    done = true;
    consumer.join();
    benchmark::DoNotOptimize(report);
    state.counters["replayed"] = static_cast<double>(report.pending_replayed);
  }
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
