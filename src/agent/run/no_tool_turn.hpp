#pragma once

// The end of a turn whose answer holds no tool call: a tool call written into the text
// is corrected, announced-but-undone work (narration) is nudged at most twice in a row,
// and anything else is the run's final answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/events.hpp"
#include "agent/run/runner_types.hpp"

namespace nolva::agent::runner {

inline constexpr std::uint64_t kNarrationBudget = 2;

// The keyword that marks `text` as narration, or nothing.
std::optional<std::string_view> detect_narration_keyword(std::string_view text);

// Nothing: run another turn. A text: the final answer (the reply unchanged).
std::optional<std::string> resolve_no_tool_turn(const std::string& reply,
                                                const std::optional<std::string>& reasoning,
                                                std::string_view user_text, std::uint64_t turn,
                                                const RunnerConfig& config, bool has_approval_tool,
                                                AgentContext& ctx,
                                                std::vector<llm::types::Message>& messages,
                                                const RunEvents& events);

}  // namespace nolva::agent::runner
