// Resident memory of idle conversation state: a fresh conversation slot as a resident
// agent's worker keeps it, and one conversation's window in the chat message cache (50
// stored messages, loaded from a real SQLite file). Heap bytes are counted by this program's
// own operator new/delete (usable size of each block), so the figures include allocator
// rounding. Run by hand: build/<type>/bench/slot_memory/bench_slot_memory
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unordered_map>

#include "agent/run/conversation_cache.hpp"
#include "db/conversations.hpp"
#include "util/ids.hpp"

namespace {
std::atomic<std::int64_t> g_heap{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace nolva;
namespace cv = db::conversations;
using agent::conversation::slot::ConversationSlot;

// Slots held by conversation id, as a worker's slot cache holds them.
void BM_IdleSlot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> conversations;
  for (std::size_t i = 0; i < n; ++i) conversations.push_back(util::uuid_v4());
  const std::string agent = "ag_" + util::uuid_v4();
  double per_slot = 0;
  for (auto _ : state) {
    const auto before = g_heap.load();
    {
      std::unordered_map<std::string, ConversationSlot> slots;
      slots.reserve(n);
      for (const auto& c : conversations) slots.emplace(c, ConversationSlot::make(agent, c, ""));
      per_slot = static_cast<double>(g_heap.load() - before) / static_cast<double>(n);
      benchmark::DoNotOptimize(slots);
    }
  }
  state.counters["bytes_per_slot"] = per_slot;
  state.counters["sizeof_slot"] = static_cast<double>(sizeof(ConversationSlot));
}
BENCHMARK(BM_IdleSlot)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

const std::filesystem::path g_dir = [] {
  auto d =
      std::filesystem::temp_directory_path() / ("nolva_slot_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}();

struct RemoveDir {
  ~RemoveDir() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
} g_cleanup;

// 16 conversations of 50 chat messages (about 120 bytes of text each), every one read once:
// the cache at its configured bound.
void BM_CachedConversationWindow(benchmark::State& state) {
  constexpr std::size_t kConversations = 16;
  const auto pool = db::DbPool::open((g_dir / "business.db").string(), db::PoolScope::Business);
  std::vector<std::string> ids;
  for (std::size_t c = 0; c < kConversations; ++c) {
    ids.push_back(util::uuid_v4());
    cv::upsert_conversation(pool, ids.back(), "ai_chat", 1, "{}", "bench", std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt);
    for (int i = 0; i < 50; ++i) {
      cv::NewMessageRecord m;
      m.kind = "message";
      m.role = i % 2 ? "assistant" : "user";
      m.content = "第 " + std::to_string(i) + " 条：请帮我查询订单的物流状态和付款情况，谢谢。" +
                  std::string(40, 'x');
      m.token_count = 40;
      cv::append_message(pool, ids.back(), m);
    }
  }
  double per_conversation = 0;
  for (auto _ : state) {
    const auto before = g_heap.load();
    {
      auto cache = agent::conversation_cache::ConversationMessageCache::with_capacity(16, 50);
      for (const auto& id : ids) benchmark::DoNotOptimize(cache.get_recent_messages(pool, id));
      per_conversation =
          static_cast<double>(g_heap.load() - before) / static_cast<double>(kConversations);
    }
  }
  state.counters["bytes_per_conversation"] = per_conversation;
}
BENCHMARK(BM_CachedConversationWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
