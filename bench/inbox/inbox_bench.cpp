// Hot paths of the event catalog, the condition language and the inbox: a cached catalog
// lookup, a 20-node condition, one inbox delivery (its latency spread as p50/p95), and a
// pathological pattern over growing texts (linear: time per byte stays flat).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "db/pool.hpp"
#include "inbox/catalog/store.hpp"
#include "inbox/service.hpp"
#include "subscriptions/evaluate.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace {

using namespace nolva;
namespace bj = boost::json;

struct QueueFile {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_inbox_" + util::uuid_v4());
  db::DbPool pool = [this] {
    std::filesystem::create_directories(dir);
    return db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  }();
  ~QueueFile() { std::filesystem::remove_all(dir); }
};

void BM_CatalogCacheHit(benchmark::State& state) {
  QueueFile f;
  inbox::catalog::EventCatalog catalog(f.pool);
  inbox::catalog::NewCatalogEntry e;
  e.event_type = "bench.entry";
  e.display_name = "Bench";
  e.schema_json = util::json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})")->value;
  catalog.upsert(std::nullopt, e, 1);
  catalog.lookup("bench.entry");
  for (auto _ : state) benchmark::DoNotOptimize(catalog.lookup("bench.entry"));
}
BENCHMARK(BM_CatalogCacheHit);

void BM_Condition20Nodes(benchmark::State& state) {
  // and(6 comparisons) = 1 + 6 × 3 + 1 literal = 20 nodes.
  auto tree = subscriptions::condition::ConditionAst::from_value(util::json::parse(R"({"and":[
    {"eq":[{"path":"task_type"},"shop.order.created"]},
    {"ge":[{"path":"data.total"},10]},
    {"starts_with":[{"path":"data.sku"},"K"]},
    {"icontains":[{"path":"data.title"},"KETTLE"]},
    {"in":{"needle":{"path":"data.region"},"haystack":["eu","us"]}},
    {"ne":[{"path":"data.state"},"void"]},
    true]})")->value);
  dispatch::DispatchTask task;
  task.task_type = "shop.order.created";
  task.data = util::json::parse(R"({"total":12,"sku":"K1","title":"Blue kettle","region":"eu","state":"ok"})")->value;
  if (subscriptions::condition::measure(*tree).nodes != 20) state.SkipWithError("not 20 nodes");
  for (auto _ : state) benchmark::DoNotOptimize(subscriptions::condition::evaluate(*tree, task));
}
BENCHMARK(BM_Condition20Nodes);

void BM_InboxDeliver(benchmark::State& state) {
  QueueFile f;
  inbox::service::InboxService service(std::make_shared<inbox::catalog::EventCatalog>(f.pool),
                                       std::make_shared<inbox::store::InboxStore>(f.pool));
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    inbox::service::InboxDelivery d;
    d.event_type = "bench.card";
    d.title = "Card";
    d.payload = bj::object{{"n", i++}, {"text", "some payload text"}};
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(service.deliver(std::move(d), 1'700'000'000'000 + i));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[micros.size() * 95 / 100];
}
BENCHMARK(BM_InboxDeliver)->Iterations(2000);

// (a+)+b against "aaaa…": exponential for a backtracking engine, linear here.
void BM_PathologicalRegex(benchmark::State& state) {
  auto tree = subscriptions::condition::ConditionAst::from_value(
      util::json::parse(R"({"regex_match":{"value":{"path":"data.t"},"pattern":"(a+)+b"}})")->value);
  dispatch::DispatchTask task;
  task.data = bj::object{{"t", std::string(static_cast<std::size_t>(state.range(0)), 'a')}};
  for (auto _ : state) benchmark::DoNotOptimize(subscriptions::condition::evaluate(*tree, task));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PathologicalRegex)->Arg(256)->Arg(1024)->Arg(4096);

}  // namespace
