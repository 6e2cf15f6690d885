// The PDF parser: pages per second of the text layer and of ruled-table pages, and what
// the isolated child pass costs per document over the same pass in this process.
//
//   bench_rag --benchmark_filter=Pdf

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rag/pdf/parser.hpp"

namespace {

namespace fs = std::filesystem;
using nolva::rag::pdf::PdfParser;
using nolva::rag::pdf::PdfSettings;

const fs::path kFixtures = fs::path(NOLVA_SOURCE_DIR) / "tests/rag/pdf/fixtures";

// This program doubles as the isolated worker, the way the application does.
const bool kWorkerMode = [] {
  std::ifstream in("/proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::stringstream ss(all);
  for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (auto rc =
          nolva::rag::pdf::run_worker_if_requested(static_cast<int>(argv.size()), argv.data())) {
    std::_Exit(*rc);
  }
  return false;
}();

PdfSettings in_child() {
  PdfSettings s;
  s.worker_exe = fs::read_symlink("/proc/self/exe");
  return s;
}

void parse_loop(benchmark::State& state, const PdfParser& parser, const fs::path& file) {
  std::size_t pages = 0;
  for (auto _ : state) {
    auto out = parser.parse(file);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    pages += out->metadata.page_count.value_or(1);
    benchmark::DoNotOptimize(out);
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void BM_PdfTextLayer(benchmark::State& state) {
  const fs::path doc = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  parse_loop(state, PdfParser(), fs::exists(doc) ? doc : kFixtures / "prose.pdf");
}
BENCHMARK(BM_PdfTextLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfTablePages(benchmark::State& state) {
  parse_loop(state, PdfParser(), kFixtures / "ruled_table_two_pages.pdf");
}
BENCHMARK(BM_PdfTablePages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small document, so the difference between the two is the child's cost.
void BM_PdfSmallDocInProcess(benchmark::State& state) {
  parse_loop(state, PdfParser(), kFixtures / "prose.pdf");
}
BENCHMARK(BM_PdfSmallDocInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfSmallDocInChild(benchmark::State& state) {
  parse_loop(state, PdfParser(in_child()), kFixtures / "prose.pdf");
}
BENCHMARK(BM_PdfSmallDocInChild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
