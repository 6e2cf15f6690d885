// Throughput of the two event-stream readers over recorded-shape provider streams, no network:
// bytes per second through the parser, fed in blocks the size a socket read delivers.
// Run by hand; compare ratios.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "log/logging.hpp"
#include "llm/protocol/anthropic_stream.hpp"
#include "llm/protocol/openai_stream.hpp"

namespace {

using nolva::llm::protocol::StreamItem;

// A typical answer: many short text deltas (a few characters each, some Chinese), one tool
// call in fragments, usage after the finish.
std::string openai_stream() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s +=
        R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":")";
    s += (i % 3 == 0) ? "报告" : " word";
    s += "\"},\"finish_reason\":null}]}\n\n";
  }
  s +=
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"search","arguments":""}}]}}]})"
      "\n\n";
  const auto fragment = [&](const std::string& text) {
    s +=
        R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
        text + "\"}}]}}]}\n\n";
  };
  fragment(R"({\"q\": \")");
  for (int i = 0; i < 48; ++i) fragment("xyz");
  fragment(R"(\"})");
  s += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\n"
       R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":2000}})"
       "\n\ndata: [DONE]\n\n";
  return s;
}

std::string anthropic_stream() {
  std::string s =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":100,"output_tokens":1}}})"
      "\n\nevent: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < 2000; ++i) {
    s += "event: content_block_delta\ndata: "
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    s += (i % 3 == 0) ? "报告" : " word";
    s += "\"}}\n\n";
  }
  s +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2000}})"
      "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

template <class Parser>
void run(benchmark::State& state, const std::string& body) {
  // The per-block debug lines would measure the logger, not the parser.
  nolva::logging::get("llm::protocol::anthropic")->set_level(spdlog::level::off);
  nolva::logging::get("llm::protocol::openai")->set_level(spdlog::level::off);
  const auto block = static_cast<std::size_t>(state.range(0));
  std::vector<StreamItem> out;
  out.reserve(4096);
  for (auto _ : state) {
    nolva::llm::protocol::openai::SynthIdSequence ids;
    Parser parser(ids);
    out.clear();
    for (std::size_t i = 0; i < body.size(); i += block) {
      parser.feed(std::string_view(body).substr(i, block), out);
    }
    parser.finish(out);
    benchmark::DoNotOptimize(out.data());
    if (!out.back() || !out.back()->is_final) state.SkipWithError("stream did not complete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OpenAIStream(benchmark::State& state) {
  static const std::string body = openai_stream();
  run<nolva::llm::protocol::openai::StreamParser>(state, body);
}

void BM_AnthropicStream(benchmark::State& state) {
  static const std::string body = anthropic_stream();
  run<nolva::llm::protocol::anthropic::StreamParser>(state, body);
}

BENCHMARK(BM_OpenAIStream)->Arg(64)->Arg(4096)->Arg(16384);
BENCHMARK(BM_AnthropicStream)->Arg(64)->Arg(4096)->Arg(16384);

}  // namespace
