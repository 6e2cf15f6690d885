#pragma once

// The one model call of a turn: streamed (each piece forwarded as it arrives), retried
// once silently, watched by the stop flag, and replaced by a one-shot call when the
// stream gave nothing usable. Failures that end the turn are shown to the user in
// Chinese.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/events.hpp"
#include "agent/run/model.hpp"
#include "agent/types.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::runner {

struct TurnAnswer {
  std::string content;  // may be empty when the turn is tool calls only
  std::vector<llm::types::NativeToolCall> tool_calls;
  std::string reasoning;
};

inline constexpr std::chrono::milliseconds kStreamRetryDelay{300};
inline constexpr std::chrono::seconds kOneShotTimeout{60};

// The error text is "cancelled" after a stop, else what the user was shown.
boost::asio::awaitable<std::expected<TurnAnswer, std::string>> execute_llm_turn(
    TurnModel& model, const std::vector<Message>& messages, const std::string& role,
    const InferenceConfig& config, types::AgentContext& ctx,
    const runtime::CancellationToken& cancel, const RunEvents& events);

// Sends `error` (not recoverable) then `status_change` "failed".
void emit_failure(const RunEvents& events, const std::string& text);

// The user-facing text for a model error's display text.
std::string humanize_llm_error(std::string_view error);

}  // namespace nolva::agent::runner
