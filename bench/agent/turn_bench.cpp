// Hot paths of the turn loop: the token estimate run before every model call, the
// working-memory snapshot a checkpoint stores, the compaction transcript, tool-call
// parsing of an answer text, and event publishing to the run's sinks.
// Run by hand: build/<type>/bench/agent/bench_agent
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "agent/run/compact.hpp"
#include "agent/run/events.hpp"
#include "agent/run/tool_parse.hpp"
#include "agent/run/working_memory.hpp"

namespace {

using namespace nolva;
using llm::types::Message;

// A conversation shaped like a long tool-using run: text turns, calls and results.
std::vector<Message> conversation(std::size_t turns) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < turns; ++i) {
    out.push_back(Message::user("请帮我查询订单 " + std::to_string(i) + " 的物流状态和付款情况"));
    out.push_back(Message::assistant_with_tool_calls(
        "查询中", {llm::types::NativeToolCall{
                      "call_" + std::to_string(i), "order_ops",
                      boost::json::object{{"items", boost::json::array{boost::json::object{
                                                        {"type", "get"}, {"data", i}}}}}}}));
    Message result;
    result.content.emplace_back(
        llm::types::ToolResultPart{"call_" + std::to_string(i), std::string(3000, 'r')});
    out.push_back(std::move(result));
  }
  return out;
}

void BM_EstimateTokens(benchmark::State& state) {
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent::memory::estimate_messages_tokens(messages));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_EstimateTokens)->Arg(17)->Arg(170);

void BM_Snapshot(benchmark::State& state) {
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = agent::memory::WorkingMemory::snapshot_messages(messages);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Snapshot)->Arg(17)->Arg(170);

void BM_SnapshotRestore(benchmark::State& state) {
  const auto bytes = *agent::memory::WorkingMemory::snapshot_messages(conversation(170));
  for (auto _ : state) {
    auto wm = agent::memory::WorkingMemory::from_snapshot(bytes, 50);
    benchmark::DoNotOptimize(wm);
  }
}
BENCHMARK(BM_SnapshotRestore);

void BM_CompactTranscript(benchmark::State& state) {
  std::vector<Message> messages;
  for (int i = 0; i < 60; ++i) messages.push_back(Message::user(std::string(6000, 'x')));
  for (auto _ : state) benchmark::DoNotOptimize(agent::compact::build_transcript(messages));
}
BENCHMARK(BM_CompactTranscript);

void BM_ParseTextToolCalls(benchmark::State& state) {
  const std::string answer =
      "先查一下订单。\n[tool_use: order_ops(c1)] {\"items\":[{\"type\":\"get\",\"data\":7}]}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::runner::parse_tool_calls(answer));
}
BENCHMARK(BM_ParseTextToolCalls);

void BM_PublishDelta(benchmark::State& state) {
  agent::runner::RunEvents events;
  auto rx = events.broadcast().subscribe();
  auto queue = events.add_lossless();
  for (auto _ : state) {
    events.publish(agent::message::AgentMessage{agent::message::ContentDelta{"片段"}});
    queue.try_receive();
  }
}
BENCHMARK(BM_PublishDelta);

}  // namespace
