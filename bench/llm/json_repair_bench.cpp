// Lenient JSON reading over the broken shapes models produce. Run by hand; compare ratios.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "log/logging.hpp"
#include "llm/protocol/tool_call_slots.hpp"
#include "util/json_repair.hpp"

namespace {

using nolva::util::JsonShape;

// A realistic tool-call or memory payload of about 1 KiB.
std::string payload() {
  std::string s = R"({"title":"季度报告 Q3","tags":["sales","emea","forecast"],"rows":[)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) s += ",";
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
         R"(","url":"https://example.test/a/)" + std::to_string(i) + R"(","ok":true})";
  }
  s += "]}";
  return s;
}

struct Input {
  const char* label;
  std::string text;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    const std::string p = payload();
    std::string with_comma = p;
    with_comma.insert(with_comma.size() - 2, ",");
    std::string raw_break = p;
    raw_break.replace(raw_break.find("季度"), 0, "\n");
    return std::vector<Input>{
        {"valid", p},
        {"fenced_prose", "Sure, here it is:\n```json\n" + p + "\n```\nAnything else?"},
        {"trailing_comma", with_comma},
        {"comment", "// generated\n" + p},
        {"raw_line_break", raw_break},
        {"clipped_two", p.substr(0, p.size() - 2)},
        {"doubled_closer", p + "}"},
        {"truncated_mid_string", p.substr(0, p.size() / 2)},
        {"single_quotes", "{'a': 1, 'b': [1,2,3]}"},
    };
  }();
  return all;
}

// One reader over one input of the table, by index.
template <auto Read>
void BM_Read(benchmark::State& state) {
  const auto& in = inputs()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(in.label);
  for (auto _ : state) {
    auto v = Read(in.text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
}

auto extract_any(std::string_view text) { return nolva::util::extract_value(text, JsonShape::Any); }

BENCHMARK(BM_Read<extract_any>)->Name("BM_ExtractValue")->DenseRange(0, 8);
BENCHMARK(BM_Read<nolva::util::parse_with_repair>)->Name("BM_ParseWithRepair")->DenseRange(0, 8);

// The end-of-stream step: one slot per input, repaired or turned into a marker call.
void BM_FinalizeToolCallSlot(benchmark::State& state) {
  const auto& in = inputs()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(in.label);
  const nolva::llm::protocol::openai::ToolCallSlot slot{"call_1", "write", in.text};
  nolva::llm::protocol::openai::SynthIdSequence ids;
  // The repair path warns on every call; the log sink is not what is measured here.
  nolva::logging::get("llm::protocol::openai")->set_level(spdlog::level::off);
  for (auto _ : state) {
    auto call = nolva::llm::protocol::openai::finalize_tool_call_slot(0, slot, "stop", ids);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_FinalizeToolCallSlot)->Arg(0)->Arg(5)->Arg(6)->Arg(7);

}  // namespace
