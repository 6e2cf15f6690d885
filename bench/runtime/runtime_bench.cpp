// Throughput of the runtime kit's queues on a real multi-threaded Runtime.
// Run by hand: build/relwithdebinfo/bench/runtime/bench_runtime

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = nolva::runtime;

// Four io threads: the figures compare across machines better than "all cores".
rt::Runtime& bench_runtime() {
  static auto runtime = [] {
    auto r =
        std::make_unique<rt::Runtime>(rt::RuntimeOptions{.io_threads = 4, .blocking_threads = 1});
    r->start();
    return r;
  }();
  return *runtime;
}

asio::awaitable<void> produce(rt::Channel<std::uint64_t> ch, rt::Channel<int> done,
                              std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) co_await ch.send(i);
  co_await done.send(1);
}

asio::awaitable<std::uint64_t> channel_round(int producers, std::uint64_t items,
                                             std::size_t capacity) {
  auto ex = co_await asio::this_coro::executor;
  rt::Channel<std::uint64_t> ch(capacity);
  rt::Channel<int> done(producers);
  for (int p = 0; p < producers; ++p)
    rt::spawn(ex, produce(ch, done, items / producers), "producer");
  const std::uint64_t total = items / producers * producers;
  std::uint64_t sum = 0;
  for (std::uint64_t n = 0; n < total; ++n) sum += *co_await ch.receive();
  for (int p = 0; p < producers; ++p) co_await done.receive();
  co_return sum;
}

// Several producers, one consumer, capacity 256: items moved per second.
void BM_ChannelThroughput(benchmark::State& state) {
  auto& runtime = bench_runtime();
  const int producers = static_cast<int>(state.range(0));
  const std::uint64_t items = 200'000;
  for (auto _ : state) {
    auto f =
        asio::co_spawn(runtime.executor(), channel_round(producers, items, 256), asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

asio::awaitable<void> fan_in(rt::BroadcastReceiver<std::uint64_t> rx,
                             std::atomic<std::uint64_t>& delivered,
                             std::atomic<std::uint64_t>& lagged, rt::Channel<int> done) {
  std::uint64_t got = 0, missed = 0;
  while (true) {
    auto m = co_await rx.receive();
    if (m) {
      ++got;
    } else if (m.error().kind == rt::RecvError::Kind::lagged) {
      missed += m.error().lagged;
    } else {
      break;
    }
  }
  delivered += got;
  lagged += missed;
  co_await done.send(1);
}

// One sender, 16 receivers, capacity 256. The sender never waits, so receivers that fall
// behind lose messages: "lagged" is the share of messages they were told they missed.
void BM_BroadcastFanOut16(benchmark::State& state) {
  auto& runtime = bench_runtime();
  constexpr int kReceivers = 16;
  const std::uint64_t messages = 50'000;
  std::atomic<std::uint64_t> delivered{0}, lagged{0};
  for (auto _ : state) {
    auto round = [](std::uint64_t messages, std::atomic<std::uint64_t>& delivered,
                    std::atomic<std::uint64_t>& lagged) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      rt::Broadcast<std::uint64_t> hub(256);
      rt::Channel<int> done(kReceivers);
      for (int r = 0; r < kReceivers; ++r)
        rt::spawn(ex, fan_in(hub.subscribe(), delivered, lagged, done), "receiver");
      for (std::uint64_t i = 0; i < messages; ++i) {
        hub.send(i);
        // Yield now and then so receivers on this thread get a turn, as a real publisher
        // between events would.
        if (i % 64 == 63) co_await asio::post(ex, asio::use_awaitable);
      }
      hub.close();
      for (int r = 0; r < kReceivers; ++r) co_await done.receive();
    };
    asio::co_spawn(runtime.executor(), round(messages, delivered, lagged), asio::use_future).get();
  }
  const double total = static_cast<double>(state.iterations() * messages * kReceivers);
  state.SetItemsProcessed(static_cast<int64_t>(delivered.load()));
  state.counters["lagged"] = static_cast<double>(lagged.load()) / total;
}

BENCHMARK(BM_ChannelThroughput)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BroadcastFanOut16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
