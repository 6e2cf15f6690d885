// Queue store hot paths on one queue.db: claim + ack throughput and the backlog snapshot
// over a large table.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "db/pool.hpp"
#include "dispatch/queue_store.hpp"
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

}  // namespace
