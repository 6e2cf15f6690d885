#pragma once

// One agent query from the user's text to the final answer: set-up, a bounded loop of
// model turns in which the model may call tools, and one ending. Progress is reported
// only through the run's events.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent/run/events.hpp"
#include "agent/run/prompt.hpp"
#include "agent/run/runner_types.hpp"
#include "agent/run/working_memory.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::runner {

inline constexpr std::uint64_t kDefaultContextWindow = 128'000;
inline constexpr std::uint64_t kMinContextWindow = 32'000;
inline constexpr std::uint64_t kMaxContextWindow = 2'000'000;
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;

// Everything one run borrows from its starter; all of it outlives the run. Build it as
// a named variable before awaiting a run (a braced temporary inside a co_await is
// miscompiled by g++ 12).
struct RunInputs {
  const QueryRunner& runner;
  AgentContext& ctx;
  memory::WorkingMemory& memory;
  const RunnerConfig& config;
  runtime::CancellationToken cancel;
  const RunEvents& events;
  std::string locale = "zh-CN";
};

// The final answer, or the error text ("cancelled", "runner timeout after {}ms", or
// the model failure shown to the user). With a deadline, calls left without a result
// when it passes are answered "Error: tool execution timed out" and the run publishes
// `error` and `status_change` "failed".
boost::asio::awaitable<std::expected<std::string, std::string>> run_query(std::string user_text,
                                                                          RunInputs in);

// The set-up and the turn loop, without the deadline.
boost::asio::awaitable<std::expected<std::string, std::string>> execute_turns(std::string user_text,
                                                                              RunInputs in);

// The opening user message: the text, plus the "attachment_annotations" lines.
llm::types::Message build_user_message(const std::string& text, const AgentContext& ctx);

// The answer of a run that hit its turn limit when the exit interview gave nothing.
std::string fallback_exit_summary(const std::vector<llm::types::Message>& messages,
                                  std::uint64_t max_turns);

// The tools offered to the model and the parsed whitelist.
PreparedTools tools_prepare(const QueryRunner& runner, const RunnerConfig& config);

// The role's window clamped to [32000, 2000000]; 128000 when unknown or 0.
std::uint64_t clamp_context_window(std::optional<std::uint32_t> window);

// This turn's messages: the system prompt, then the working memory (compacted first
// when it is too long for the window).
boost::asio::awaitable<std::vector<llm::types::Message>> prepare_turn(RunInputs& in,
                                                                      RunState& state,
                                                                      std::uint64_t turn);

// The system prompt of a turn with its per-segment breakdown.
prompt::BuiltPrompt build_system_prompt(const RunInputs& in, const RunState& state);

// The "_ctx_breakdown" object: the prompt's segments by category and one item per tool.
boost::json::object context_breakdown(const prompt::PromptStats& stats,
                                      const std::vector<boost::json::value>& schemas);

CacheSafeParams build_cache_safe(const RunInputs& in, const RunState& state);

}  // namespace nolva::agent::runner
