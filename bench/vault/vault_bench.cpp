// Hot paths of the vault: canonicalising display paths and storing content
// that already exists (the re-upload case: one hashing pass, no write).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "rag/vault/path.hpp"
#include "rag/vault/store.hpp"

namespace {

void BM_NormalizeDisplayPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nolva::rag::vault::path::normalize_display_path(
        "  docs\\Q1\\./reports//caf\u00e9 notes.md "));
  }
}
BENCHMARK(BM_NormalizeDisplayPath);

void BM_IngestExistingBytes(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() / "nolva_vault_bench";
  nolva::rag::vault::BlobStore store(root);
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  store.ingest_bytes(bytes, "md");
  for (auto _ : state) benchmark::DoNotOptimize(store.ingest_bytes(bytes, "md"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_IngestExistingBytes)->Arg(4096)->Arg(1 << 20);

}  // namespace
