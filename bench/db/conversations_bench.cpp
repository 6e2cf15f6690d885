// Conversation store hot paths on a real WAL file: concurrent appends and the
// active-window read over a long history.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/conversations.hpp"

namespace cv = nolva::db::conversations;
using nolva::db::DbPool;
using nolva::db::PoolScope;

namespace {

// Made before `cleanup` below, so it is destroyed after it.
const std::filesystem::path g_dir = [] {
  auto d =
      std::filesystem::temp_directory_path() / ("nolva_db_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}();

const std::filesystem::path& bench_dir() { return g_dir; }

const DbPool& pool() {
  static const DbPool p = DbPool::open((bench_dir() / "nolvaai.db").string(), PoolScope::Business);
  return p;
}

void ensure_chat(const std::string& id) {
  cv::upsert_conversation(pool(), id, "ai_chat", 1, "{}", "bench", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt);
}

cv::NewMessageRecord message(std::string text) {
  cv::NewMessageRecord m;
  m.kind = "message";
  m.role = "user";
  m.content = std::move(text);
  m.token_count = 20;
  return m;
}

// All threads append to one conversation: every append serialises on its row.
void BM_AppendSameConversation(benchmark::State& state) {
  static const bool ready = (ensure_chat("shared"), true);
  (void)ready;
  const auto m = message(std::string(200, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(cv::append_message(pool(), "shared", m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSameConversation)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Each thread appends to its own conversation: still one SQLite writer.
void BM_AppendOwnConversation(benchmark::State& state) {
  const std::string id = "own_" + std::to_string(state.thread_index());
  ensure_chat(id);
  const auto m = message(std::string(200, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(cv::append_message(pool(), id, m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOwnConversation)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// 100,000 stored messages, the older half compacted; read the newest 50 active rows.
void BM_ActiveWindowOf100kHistory(benchmark::State& state) {
  static const bool ready = [] {
    ensure_chat("long");
    auto c = pool().get();
    nolva::db::Transaction tx(*c);
    auto st = c->prepare(
        "INSERT INTO conversation_messages (conversation_id, seq, kind, role, content, "
        "token_count, is_compacted, created_at) VALUES ('long', ?1, 'message', 'user', ?2, 20, "
        "?3, ?1)");
    const std::string text(200, 'y');
    for (int64_t i = 1; i <= 100'000; ++i) {
      st.reset();
      st.bind_all(i, text, i <= 50'000 ? 1 : 0);
      st.run();
    }
    c->execute("UPDATE conversations SET last_seq = 100000 WHERE conversation_id = 'long'");
    tx.commit();
    return true;
  }();
  (void)ready;
  const auto limit = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto rows = cv::load_active_messages_window(pool(), "long", std::nullopt, limit);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActiveWindowOf100kHistory)->Arg(50)->Arg(200);

// Paging backwards from the middle of the active history.
void BM_ActiveWindowPageBack(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = cv::load_active_messages_window(pool(), "long", 75'000, 50);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ActiveWindowPageBack);

void BM_CountUncompacted(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::estimate_uncompacted_tokens(pool(), "long", 50'000));
  }
}
BENCHMARK(BM_CountUncompacted);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
  }
} cleanup;

}  // namespace
