#pragma once

// The tool calls of one model turn: recorded in the message list, checked, executed one
// after another in the model's order, and answered — every call gets exactly one result,
// also when a stop or the deadline cuts the batch short.
//
// Invariant: the results of calls that already ran are in the message list as soon as
// each is produced, so abandoning the dispatch at any await point (the run deadline)
// loses none of them; only calls without a result are answered afterwards.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run/events.hpp"
#include "agent/run/runner_types.hpp"
#include "agent/run/tool_parse.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::runner {

using llm::types::Message;

inline constexpr std::string_view kCancelledResult = "Error: tool execution cancelled";

// What a call's risk amounts to, worked out from its tool and operations.
struct RiskProfile {
  bool spends = false;
  // The operation an approval asks about.
  std::optional<std::string> primary;
  types::ToolPermission permission = types::ToolPermission::ReadOnly;
  std::uint16_t flags = 0;
  std::uint8_t level = 0;
};

// One tool call on its way through the gates. The tool and the whitelist entry are looked
// up at once; the unwrapped arguments, their operations and the risk are worked out when a
// gate first asks (only once the call has a known tool).
class GateCall {
 public:
  GateCall(const ToolCall& call, std::shared_ptr<tools::Tool> tool, const RunnerConfig& config,
           const PreparedTools& tools);

  const ToolCall& call() const { return call_; }
  // Null when no tool of that name is registered.
  const std::shared_ptr<tools::Tool>& tool() const { return tool_; }
  // The call's whitelist entry; null when there is no whitelist or the tool is not in it.
  const WhitelistItem* whitelist_entry() const { return entry_; }

  // The following require tool().
  // The arguments with stringified JSON values decoded.
  const boost::json::value& args();
  // The operation types of the arguments' "items", in order.
  const std::vector<std::string>& ops();
  const RiskProfile& risk();
  boost::json::value take_args();

 private:
  void prepare();

  const ToolCall& call_;
  std::shared_ptr<tools::Tool> tool_;
  const RunnerConfig& config_;
  const WhitelistItem* entry_ = nullptr;
  bool prepared_ = false;
  boost::json::value args_;
  std::vector<std::string> ops_;
  RiskProfile risk_;
};

// A gate's refusal of a call: the text becomes the call's result.
struct GateRejection {
  std::string text;
  // The start event shows the arguments as checked (unwrapped) rather than as sent.
  bool show_checked_args = false;
};
// std::nullopt: go on to the next gate.
using GateVerdict = std::optional<GateRejection>;

struct ToolDispatch;
// One check a call passes before it runs. Gates run in order; the first rejection ends the
// call's checks and no later gate sees it.
using ToolGate = boost::asio::awaitable<GateVerdict> (*)(GateCall& call,
                                                         const ToolDispatch& dispatch);

// The standard gates, in order: a call cut off by the stream (truncated), an unknown tool,
// a tool outside the whitelist, a call above the run's permission (sandbox), the pre-tool
// hooks (approval; without hooks, a spending call is refused), operations outside the
// whitelist entry.
std::span<const ToolGate> default_tool_gates();

// "Error: unknown tool <name>": also the answer to a call that passed every gate of a list
// without the unknown-tool gate but has no tool.
std::string unknown_tool_text(std::string_view name);

// Everything one batch dispatch works with.
struct ToolDispatch {
  // The model's answer: its tool calls, the text around them and its reasoning.
  std::vector<ToolCall> calls;
  std::string text;
  std::optional<std::string> reasoning;
  const QueryRunner& runner;
  AgentContext& ctx;
  // The run's message list; the batch and its results are appended.
  std::vector<Message>& messages;
  const RunnerConfig& config;
  runtime::CancellationToken cancel;
  const RunEvents& events;
  const RunState& state;
  std::uint64_t turn = 0;
  std::span<const ToolGate> gates = default_tool_gates();
};

// Runs the batch. The error "cancelled" when the run was stopped while a tool ran.
boost::asio::awaitable<std::expected<void, std::string>> dispatch_tool_calls(ToolDispatch d);

// Answers every call of the batch that has no result yet with kCancelledResult: a
// start event for calls after `interrupted` (never seen), a result event for each, and
// the result appended to the batch's results message.
void append_cancelled_results(const std::vector<ToolCall>& calls, std::size_t interrupted,
                              std::vector<Message>& messages, const RunEvents& events);

// Answers the calls of the last assistant tool batch in `messages` that have no result
// with "Error: tool execution {reason}". Returns how many it answered.
std::size_t complete_orphan_tool_batch(std::vector<Message>& messages, const RunEvents& events,
                                       std::string_view reason);

// Types of the first ten items, "," joined, then ",+N" for the rest.
std::string extract_sub_ops(const boost::json::value& args);
// The result for the user interface: content plus indented data when it has "results".
std::string render_for_ui(const types::ToolResult& result);
// The result for the model: content plus compact data, the data cut to the cap.
std::string render_for_llm(const types::ToolResult& result);

}  // namespace nolva::agent::runner
