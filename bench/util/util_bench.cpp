// Throughput of the hashing and encoding helpers over 1 MiB, and the rate of id
// generation. Run by hand: build/<type>/bench/util/bench_util
#include <benchmark/benchmark.h>

#include <string>

#include "util/hash.hpp"
#include "util/ids.hpp"

namespace {

constexpr std::size_t kPayload = 1u << 20;

// Random bytes, so that nothing in the input is easier than real data.
const std::string& payload() {
  static const std::string data = [] {
    std::string bytes(kPayload, '\0');
    nolva::util::random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    return bytes;
  }();
  return data;
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nolva::util::sha256_hex(payload()));
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Sha256);

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nolva::util::base64_encode(payload()));
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Base64Encode);

// Counted in decoded bytes, so that the figure compares with encoding.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = nolva::util::base64_encode(payload());
  for (auto _ : state) benchmark::DoNotOptimize(nolva::util::base64_decode(text));
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Base64Decode);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nolva::util::uuid_v4());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidV4);

void BM_GenerateId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nolva::util::generate_id("task"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateId);

}  // namespace
