// Lease acquire + release throughput, alone and with 16 owners contending for one
// client's tabs. Run by hand: build/relwithdebinfo/bench/resources/bench_resources

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "resources/manager.hpp"
#include "resources/providers/browser.hpp"
#include "log/logging.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace res = nolva::resources;
namespace rt = nolva::runtime;

std::shared_ptr<res::ResourceManager> make_manager(bool with_provider) {
  // The provider's per-tab debug lines would be most of what is measured.
  nolva::logging::set_filter(*nolva::logging::Filter::parse("info"));
  std::vector<std::shared_ptr<res::ResourceProvider>> providers;
  if (with_provider) providers.push_back(std::make_shared<res::providers::browser::BrowserResourceProvider>());
  return res::ResourceManager::with_providers(std::move(providers));
}

asio::awaitable<void> cycle(std::shared_ptr<res::ResourceManager> m, std::string path,
                            res::Owner owner, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto id = co_await m->acquire(path, owner, res::AcquireMode::exclusive());
    if (!id) throw std::runtime_error(id.error().message());
    co_await m->release(std::move(*id));
  }
}

// One owner, one coroutine, nothing else running: the latency of a pair.
void BM_AcquireReleaseUncontended(benchmark::State& state) {
  const bool with_provider = state.range(0) != 0;
  auto m = make_manager(with_provider);
  asio::io_context io;
  constexpr int kRounds = 256;
  for (auto _ : state) {
    asio::co_spawn(io, cycle(m, res::paths::tab("c1", "1"), res::Owner::agent("a"), kRounds),
                   asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
  state.SetLabel(with_provider ? "browser provider" : "no provider");
}
BENCHMARK(BM_AcquireReleaseUncontended)->Arg(0)->Arg(1)->UseRealTime();

// 16 owners on a 4-thread runtime, each cycling its own tab of one client: they contend
// for the manager's lock and the client's capacity counts.
void BM_AcquireRelease16Owners(benchmark::State& state) {
  const bool with_provider = state.range(0) != 0;
  auto m = make_manager(with_provider);
  rt::Runtime runtime(rt::RuntimeOptions{.io_threads = 4, .blocking_threads = 1});
  runtime.start();
  constexpr int kOwners = 16;
  constexpr int kRounds = 64;
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (int o = 0; o < kOwners; ++o) {
      done.push_back(asio::co_spawn(
          runtime.executor(),
          cycle(m, res::paths::tab("c1", std::to_string(o)), res::Owner::agent("a" + std::to_string(o)),
                kRounds),
          asio::use_future));
    }
    for (auto& f : done) f.get();
  }
  state.SetItemsProcessed(state.iterations() * kOwners * kRounds);
  state.SetLabel(with_provider ? "browser provider" : "no provider");
}
BENCHMARK(BM_AcquireRelease16Owners)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
