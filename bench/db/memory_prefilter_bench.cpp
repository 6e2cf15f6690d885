// The memory store's vector pre-filter over 10,000 embedded memories of one
// identity on a real WAL file: candidate loading, decoding and scoring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/memories.hpp"

namespace mem = nolva::db::memories;
namespace llm = nolva::llm;
using nolva::db::DbPool;
using nolva::db::PoolScope;

namespace {

constexpr int kMemories = 10'000;

// Answers every text with a pseudo-random vector of its dimension; the cost
// measured is the store's, not a model's.
class FixedProvider : public llm::EmbeddingProvider {
 public:
  explicit FixedProvider(uint32_t dim) : dim_(dim) {}
  llm::EmbedConfig config() const override { return {"bench", "bench", dim_, 512, 32}; }
  llm::EmbedResult<llm::EmbedBatch> embed(const std::vector<std::string>& texts) override {
    llm::EmbedBatch b;
    std::mt19937 rng(static_cast<uint32_t>(texts.size()));
    std::normal_distribution<float> d;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<float> v(dim_);
      for (auto& x : v) x = d(rng);
      b.embeddings.push_back(std::move(v));
    }
    return b;
  }
  llm::EmbedResult<void> healthcheck() override { return {}; }

 private:
  uint32_t dim_;
};

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<mem::MemoryStore> store;

  explicit Fixture(uint32_t dim) {
    dir = std::filesystem::temp_directory_path() /
          ("nolva_prefilter_bench_" + std::to_string(::getpid()) + "_" + std::to_string(dim));
    std::filesystem::create_directories(dir);
    store = std::make_unique<mem::MemoryStore>(
        DbPool::open((dir / "nolvaai.db").string(), PoolScope::Business));
    store->set_embedding_provider(std::make_shared<FixedProvider>(dim));
    std::mt19937 rng(42);
    std::normal_distribution<float> d;
    auto conn = store->pool().get();
    nolva::db::Transaction tx(*conn);
    std::vector<float> v(dim);
    for (int i = 0; i < kMemories; ++i) {
      for (auto& x : v) x = d(rng);
      const auto blob = mem::vec_to_blob(v);
      conn->execute(
          "INSERT INTO memories (id, identity_id, name, content, embedding, embedding_dim, "
          "embedding_provider_id, embedding_status) VALUES (?1, 'me', 'n', 'c', ?2, ?3, 'bench', "
          "'ok')",
          "mem_" + std::to_string(i), nolva::db::Blob{blob}, static_cast<int64_t>(dim));
    }
    tx.commit();
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture(uint32_t dim) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> all;
  auto& f = all[dim];
  if (!f) f = std::make_unique<Fixture>(dim);
  return *f;
}

void BM_VectorPrefilter(benchmark::State& state) {
  auto& f = fixture(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.store->vector_prefilter("me", "query", 30));
  state.SetItemsProcessed(state.iterations() * kMemories);
}
BENCHMARK(BM_VectorPrefilter)->Arg(384)->Arg(768)->Unit(benchmark::kMillisecond);

void BM_VectorPrefilterBatch(benchmark::State& state) {
  auto& f = fixture(768);
  const std::vector<std::string> queries = {"a", "b", "c"};
  for (auto _ : state) benchmark::DoNotOptimize(f.store->vector_prefilter_batch("me", queries, 5));
  state.SetItemsProcessed(state.iterations() * kMemories);
}
BENCHMARK(BM_VectorPrefilterBatch)->Unit(benchmark::kMillisecond);

}  // namespace
