// Keyword query, vector scan and hybrid retrieval over 100,000 chunks of 768
// dimensions in a real rag database. Each benchmark reports its p95 in ms
// (goals: keyword p95 < 50 ms; vector scan ≤ 3× the memory-bandwidth floor of
// reading the vectors, about 20 ms; hybrid p95 < 100 ms without a model call).
// The first search loads the vector matrix from its BLOBs; that load is timed
// once and printed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "rag/store/fts.hpp"
#include "rag/store/graph.hpp"
#include "rag/store/kv.hpp"
#include "rag/store/purge.hpp"
#include "rag/store/retrieval.hpp"
#include "rag/store/tokenizer.hpp"
#include "rag/store/vectors.hpp"

namespace {

using namespace nolva;
using namespace nolva::rag::store;
namespace fs = std::filesystem;

constexpr std::size_t kChunks = 100'000;
constexpr std::size_t kDim = 768;
constexpr std::size_t kBatch = 2'000;

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDim);
  float ss = 0;
  for (auto& x : v) ss += (x = n(rng)) * x;
  for (auto& x : v) x /= std::sqrt(ss);
  return v;
}

class FixedEmbedder : public RagEmbedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  std::size_t dimension() const override { return kDim; }
  std::string model_id() const override { return "fixed"; }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

struct Corpus {
  fs::path dir;
  db::DbPool pool;
  std::vector<std::string> words;
  std::vector<std::string> chunk_ids;  // chunk i belongs to document "doc-{i / 20}"
  std::shared_ptr<KvStorage> kv;
  std::shared_ptr<VectorStorage> vectors;

  static Corpus& get() {
    static Corpus c = build();
    return c;
  }

  static Corpus build() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("nolva-rag-bench-{}", ::getpid());
    fs::create_directories(dir);
    auto pool = db::DbPool::open((dir / "rag.db").string(), db::PoolScope::Rag);
    Corpus c{dir,
             pool,
             {},
             {},
             std::make_shared<KvStorage>(pool, "default"),
             std::make_shared<VectorStorage>(pool, "default", kDim)};
    std::mt19937 rng(42);
    // A vocabulary of 20,000 made-up words and 3,000 two-character Chinese words;
    // a chunk holds 120 words drawn with a Zipf-like bias.
    const std::u32string han =
        U"知识库文档检索向量模型数据备份代理设置发票管理系统用户账户索引片段";
    // Made-up words of letters only (each one token), from syllables.
    const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po",
                         "ba", "de", "fu", "gi", "ho", "ju", "ly", "qu", "wa", "xe"};
    for (int i = 0; i < 20'000; ++i) {
      c.words.push_back(std::string(syl[i % 20]) + syl[(i / 20) % 20] + syl[(i / 400) % 20] +
                        (i >= 8'000 ? syl[(i / 8'000) % 20] : ""));
    }
    for (int i = 0; i < 3'000; ++i) {
      std::u32string w{han[i % han.size()], han[(i / han.size()) % han.size()]};
      std::string utf8;
      for (char32_t ch : w) {
        utf8 += static_cast<char>(0xE0 | (ch >> 12));
        utf8 += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (ch & 0x3F));
      }
      c.words.push_back(utf8);
    }
    std::uniform_real_distribution<double> u(0, 1);
    auto word = [&] {
      return c.words[static_cast<std::size_t>(std::pow(u(rng), 2.5) * c.words.size())];
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < kChunks; at += kBatch) {
      std::vector<Chunk> chunks;
      std::vector<std::pair<std::string, boost::json::value>> records;
      std::vector<VectorRecord> vecs;
      for (std::size_t i = at; i < at + kBatch; ++i) {
        std::string text = fmt::format("## Section {}\n", i);
        for (int w = 0; w < 120; ++w) text += word() + (w % 12 == 11 ? "。 " : " ");
        auto chunk = Chunk::text(fmt::format("doc-{}", i / 20), std::move(text), i % 20, 150);
        records.emplace_back(chunk.id, to_json(chunk));
        c.chunk_ids.push_back(chunk.id);
        vecs.push_back({chunk.id, random_unit(rng), boost::json::parse(R"({"type":"chunk"})")});
        chunks.push_back(std::move(chunk));
      }
      for (std::size_t d = 0; d < chunks.size(); d += 20) {
        const auto doc = chunks[d].full_doc_id;
        fts::insert_chunks(pool, "file-" + doc, doc,
                           std::span<const Chunk>(chunks).subspan(
                               d, std::min<std::size_t>(20, chunks.size() - d)));
      }
      c.kv->upsert(records);
      c.vectors->upsert(vecs);
    }
    // The writes above leave a large write-ahead log; fold it into the database
    // so that the measured operations do not pay for the corpus's checkpoint.
    pool.get()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto t1 = std::chrono::steady_clock::now();
    c.vectors->reload();
    c.vectors->query(random_unit(rng), 1);
    const auto t2 = std::chrono::steady_clock::now();
    std::fflush(stdout);
    fmt::print(stderr,
               "corpus of {} chunks written in {:.1f} s; vector matrix loaded in {:.0f} ms\n",
               kChunks, std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double, std::milli>(t2 - t1).count());
    return c;
  }

  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Runs `once` per iteration and reports the p95 and p50 of its wall time.
template <class Fn>
void timed(benchmark::State& state, Fn&& once) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_KeywordQuery(benchmark::State& state) {
  auto& c = Corpus::get();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, c.words.size() - 1);
  timed(state, [&] {
    const auto q = c.words[pick(rng)] + " " + c.words[pick(rng)] + " " + c.words[pick(rng)];
    benchmark::DoNotOptimize(fts::search(c.pool, q, 60));
  });
}

void BM_VectorScan(benchmark::State& state) {
  auto& c = Corpus::get();
  std::mt19937 rng(8);
  MetadataFilter chunks;
  chunks.type = "chunk";
  timed(state, [&] {
    const auto q = random_unit(rng);
    benchmark::DoNotOptimize(c.vectors->query_filtered(q, 60, nullptr, &chunks));
  });
  state.counters["floor_GB"] = static_cast<double>(kChunks * kDim * sizeof(float)) / 1e9;
}

void BM_HybridRetrieve(benchmark::State& state) {
  auto& c = Corpus::get();
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::size_t> pick(0, c.words.size() - 1);
  ChunkRetriever retriever(c.pool, c.kv, c.vectors,
                           std::make_shared<FixedEmbedder>(random_unit(rng)));
  timed(state, [&] {
    const auto q = c.words[pick(rng)] + " " + c.words[pick(rng)];
    benchmark::DoNotOptimize(retriever.retrieve(q, 20));
  });
}

// Indexing cost of the Chinese segmentation: a paragraph of about 1,000 characters.
void BM_SegmentChinese(benchmark::State& state) {
  std::string text;
  while (text.size() < 3'000) {
    text +=
        "知识库把上传的文件切分成片段，并为每个片段建立全文索引和向量索引。"
        "财务人员可以在发票页面上传增值税发票，系统自动识别发票号码和金额。"
        "小明硕士毕业于中国科学院计算所，后来在网易杭研大厦工作。";
  }
  benchmark::DoNotOptimize(tokenize_for_fts("预热"));  // the dictionary loads once
  timed(state, [&] { benchmark::DoNotOptimize(tokenize_for_fts(text)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Purging the 20 chunks of one document (records, vectors, image rows, a check
// that no other document shares them) with a graph of 20,000 entities and
// 40,000 relationships, each naming two source chunks (compaction in one
// transaction).
void BM_PurgeDocumentWithGraph(benchmark::State& state) {
  auto& c = Corpus::get();
  auto graph = std::make_shared<GraphStorage>(c.pool, "bench-graph");
  std::vector<std::vector<std::string>> docs;  // chunk ids per document
  {
    auto conn = c.pool.get();
    db::Transaction tx(*conn);
    auto node = conn->prepare(
        "INSERT INTO rag_graph_nodes (namespace, id, entity_name, source_id, data, created_at) "
        "VALUES ('bench-graph', ?1, ?1, ?2, json_object('source_id', ?2), 0)");
    auto edge = conn->prepare(
        "INSERT OR IGNORE INTO rag_graph_edges (namespace, src, dst, weight, source_id, data, "
        "created_at) VALUES ('bench-graph', ?1, ?2, 1, ?3, json_object('source_id', ?3), 0)");
    auto src = [&](std::size_t i) { return c.chunk_ids[i % 40'000]; };
    for (std::size_t i = 0; i < 20'000; ++i) {
      node.bind_all(fmt::format("E{}", i), src(2 * i) + "," + src(2 * i + 1));
      node.run();
      node.reset();
      for (std::size_t k = 1; k <= 2; ++k) {
        edge.bind_all(fmt::format("E{}", i), fmt::format("E{}", (i * 7 + k * 13) % 20'000),
                      src(2 * i + k) + "," + src(4 * i + k));
        edge.run();
        edge.reset();
      }
    }
    tx.commit();
  }
  ChunkPurger purger(c.kv, c.vectors, graph, c.pool);
  std::size_t doc = 0;
  timed(state, [&] {
    const auto ids =
        std::vector<std::string>(c.chunk_ids.begin() + static_cast<std::ptrdiff_t>(doc * 20),
                                 c.chunk_ids.begin() + static_cast<std::ptrdiff_t>(doc * 20 + 20));
    benchmark::DoNotOptimize(purger.purge(fmt::format("doc-{}", doc), ids, false));
    ++doc;
  });
}

BENCHMARK(BM_SegmentChinese)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_PurgeDocumentWithGraph)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KeywordQuery)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_VectorScan)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_HybridRetrieve)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
