// Parse and dump of a ~10 MB document, and strict reading of an array of
// records, beside boost's own parser and serializer for reference.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <random>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace {

using namespace nolva::util::json;

struct Item {
  std::string id;
  std::string title;
  std::uint32_t count = 0;
  std::int64_t created_ms = 0;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  static constexpr std::string_view kRecordName = "Item";
  static constexpr auto record_fields() {
    return std::tuple{field<&Item::id>("id").required(), field<&Item::title>("title"),
                      field<&Item::count>("count"),      field<&Item::created_ms>("created_ms"),
                      field<&Item::score>("score"),      field<&Item::active>("active"),
                      field<&Item::tags>("tags"),        field<&Item::note>("note")};
  }
};

std::vector<Item> make_items(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& it = items[i];
    it.id = "item-" + std::to_string(rng());
    it.title = "Title with \"quotes\", unicode é€ and a newline\n #" + std::to_string(i);
    it.count = static_cast<std::uint32_t>(rng() % 100000);
    it.created_ms = 1'700'000'000'000 + static_cast<std::int64_t>(rng() % 1'000'000'000);
    it.score = static_cast<double>(rng() % 1'000'000) / 997.0;
    it.active = (rng() & 1) != 0;
    for (int t = 0; t < 4; ++t) it.tags.push_back("tag" + std::to_string(rng() % 50));
    if (i % 3 == 0) it.note = "note " + std::to_string(i);
  }
  return items;
}

const std::string& document() {
  static const std::string text = [] {
    std::string t = to_json_text(make_items(45'000));
    return t;
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto doc = parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_BoostParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);

void BM_Dump(benchmark::State& state) {
  const auto& text = document();
  const auto v = parse(text)->value;
  for (auto _ : state) {
    auto out = dump(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

void BM_BoostSerialize(benchmark::State& state) {
  const auto& text = document();
  const auto v = parse(text)->value;
  for (auto _ : state) {
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
  const auto doc = *parse(document());
  for (auto _ : state) {
    auto items = read<std::vector<Item>>(doc);
    if (!items) state.SkipWithError(items.error().text().c_str());
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.value.get_array().size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  const auto items = make_items(45'000);
  for (auto _ : state) {
    auto text = to_json_text(items);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace
