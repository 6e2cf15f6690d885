// Long-term memory: the keyword fallback over an identity's 200 newest headers on a real
// WAL file (goal: under 1 ms), the turn-zero retrieval (intent, sources, distillation)
// over 200 memories with a model that answers at once (goal: under 200 ms), and embedding throughput of the real ONNX Runtime
// on the tiny generated model in batches of 32 (texts per second).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/memories.hpp"
#include "llm/embedding/onnx_runtime.hpp"
#include "llm/embedding/providers/local_onnx.hpp"
#include "memory/keyword_fallback.hpp"
#include "memory/prefetch.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace fs = std::filesystem;
namespace mem = nolva::db::memories;

namespace {

fs::path private_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() /
                       (std::string("nolva-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_KeywordFallbackOver200Headers(benchmark::State& state) {
  const fs::path dir = private_dir("memory");
  {
    auto pool = nolva::db::DbPool::open((dir / "nolvaai.db").string(), nolva::db::PoolScope::Business);
    mem::MemoryStore store(pool);
    for (int i = 0; i < 200; ++i) {
      store.insert({"me", "customer note " + std::to_string(i),
                    "prefers topic_" + std::to_string(i % 17) + " and shipping by sea",
                    "body " + std::to_string(i), mem::MemoryType::Business});
    }
    // Five of the hits are read and their accesses counted, as in a real search.
    for (auto _ : state) {
      auto found = nolva::memory::keyword::keyword_fallback_memories(store, "me",
                                                                     "topic_3,xhs,air freight", 5);
      benchmark::DoNotOptimize(found);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_KeywordFallbackOver200Headers)->Unit(benchmark::kMicrosecond);

// Answers the retrieval stages at once (an intent with keys and queries, then "keep every
// candidate"); streams nothing.
class InstantModel : public nolva::agent::runner::TurnModel {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<nolva::agent::runner::ChunkStream>,
                                       nolva::llm::error::LlmError>>
  stream(const std::string&, const std::vector<nolva::llm::types::Message>&,
         const nolva::llm::types::InferenceConfig&) override {
    co_return std::unexpected(nolva::llm::error::LlmError::network_error("no streams"));
  }
  boost::asio::awaitable<std::expected<nolva::llm::types::LlmResponse, nolva::llm::error::LlmError>>
  send(const std::string&, const std::vector<nolva::llm::types::Message>& messages,
       const nolva::llm::types::InferenceConfig&) override {
    const auto& system =
        std::get<nolva::llm::types::TextPart>(messages.front().content.front()).text;
    nolva::llm::types::LlmResponse r;
    r.content = system.find("query understanding") != std::string::npos
                    ? R"({"intent":"lookup","keys":["tea 7","tea 42"],"queries":["tea"]})"
                    : R"({"items":[]})";
    co_return r;
  }
};

void BM_TurnZeroRecallOver200Memories(benchmark::State& state) {
  const fs::path dir = private_dir("turn-zero");
  {
    nolva::runtime::Runtime rt{nolva::runtime::RuntimeOptions{2, 2}};
    rt.start();
    auto pool = nolva::db::DbPool::open((dir / "nolvaai.db").string(), nolva::db::PoolScope::Business);
    auto store = std::make_shared<mem::MemoryStore>(pool);
    for (int i = 0; i < 200; ++i) {
      store->insert({"me", "note " + std::to_string(i), "prefers tea " + std::to_string(i),
                     "body " + std::to_string(i), mem::MemoryType::Preference});
    }
    auto model = std::make_shared<InstantModel>();
    for (auto _ : state) {
      auto got = boost::asio::co_spawn(
                     rt.executor(),
                     nolva::memory::prefetch::turn_zero_recall(store, model, "me",
                                                               "what do I usually drink?", {}, {}),
                     boost::asio::use_future)
                     .get();
      if (!got) state.SkipWithError("nothing recalled");
      benchmark::DoNotOptimize(got);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TurnZeroRecallOver200Memories)->Unit(benchmark::kMillisecond);

void BM_TinyModelEmbeddingBatchOf32(benchmark::State& state) {
  namespace emb = nolva::llm::embedding;
  const fs::path dir = private_dir("tiny-model");
  const std::string command =
      std::string("'") + NOLVA_TINY_MODEL_SCRIPT + "' '" + dir.string() + "' >/dev/null";
  auto runtime = emb::OnnxRuntime::load(NOLVA_ONNXRUNTIME_LIBRARY);
  if (std::system(command.c_str()) != 0 || !runtime) {
    state.SkipWithError("tiny model or runtime unavailable");
    return;
  }
  auto model = emb::providers::local_onnx::LocalOnnxEmbedding::load(
      emb::providers::local_onnx::LocalOnnxConfig::embeddinggemma_300m(dir), *runtime);
  if (!model) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) {
    texts.push_back("the customer prefers tea in the morning and coffee on monday " +
                    std::to_string(i) + " remember the deadline of the project report");
  }
  for (auto _ : state) benchmark::DoNotOptimize((*model)->embed(texts));
  state.SetItemsProcessed(state.iterations() * 32);
  fs::remove_all(dir);
}
BENCHMARK(BM_TinyModelEmbeddingBatchOf32)->Unit(benchmark::kMillisecond);

}  // namespace
