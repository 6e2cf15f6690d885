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
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cancel.hpp"
#include "agent/run/events.hpp"
#include "agent/run/runner_types.hpp"
#include "agent/run/tool_parse.hpp"

namespace nolva::agent::runner {

using llm::types::Message;

inline constexpr std::string_view kCancelledResult = "Error: tool execution cancelled";

// Runs the batch. The error "cancelled" when the run was stopped while a tool ran.
boost::asio::awaitable<std::expected<void, std::string>> dispatch_tool_calls(
    std::vector<ToolCall> calls, std::string text, std::optional<std::string> reasoning,
    const QueryRunner& runner, AgentContext& ctx, std::vector<Message>& messages,
    const RunnerConfig& config, const std::shared_ptr<cancel::CancelToken>& cancel,
    const RunEvents& events, const RunState& state, std::uint64_t turn);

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
