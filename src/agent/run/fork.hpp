#pragma once

// Forked runs: a short, separate agent run started by a background feature (memory
// extraction, …) on behalf of a conversation, with its own context, messages, events
// and turn budget.
//
// Invariant: a sandboxed fork can only reach the tools its mode allows — a ReadOnly
// fork only read-only tools and operations, a MemoryOnly fork only the memory tool —
// enforced by the turn loop's whitelist and permission check, not left to the tools.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/runner_types.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::fork {

enum class ForkSandbox : std::uint8_t { Full, ReadOnly, MemoryOnly };

// "Full", "ReadOnly", "MemoryOnly".
std::string_view sandbox_name(ForkSandbox s);

inline constexpr std::string_view kMemoryTool = "memory_ops";
inline constexpr std::size_t kForkChannelCapacity = 32;
inline constexpr std::uint64_t kForkTimeoutMs = 30'000;

struct ForkedAgentParams {
  std::string conversation_id;
  std::string identity_id;
  std::string purpose;
  std::string manifest_summary;  // may be empty
  std::string prompt;
  std::shared_ptr<const runner::CacheSafeParams> cache_safe;  // carried, not consulted
  std::shared_ptr<runner::TurnModel> model;
  std::shared_ptr<const tools::ToolRegistry> tools;
  types::PlatformHandle platform;
  std::uint64_t max_turns = 1;
  // Receives every event of the fork, in order, until it falls 32 events behind.
  std::shared_ptr<const std::function<void(const message::AgentMessage&)>> observer;
  ForkSandbox sandbox = ForkSandbox::Full;
};

// "fork_{purpose}_{first 8 characters of a new UUID}".
std::string make_fork_id(std::string_view purpose);

// The settings a fork runs with: Assist role, 30 s deadline, a trusted factory policy,
// and the whitelist its sandbox implies.
runner::RunnerConfig fork_config(ForkSandbox sandbox, const tools::ToolRegistry& tools,
                                 std::uint64_t max_turns);

// The entries naming every read-only tool, or its read-only operations.
std::vector<std::string> read_only_whitelist(const tools::ToolRegistry& tools);

// The fork's final answer or its error; "ForkedAgent {id} cancelled" when
// `caller_cancel` fires first (the fork's own token is then tripped).
boost::asio::awaitable<std::expected<std::string, std::string>> run_forked_agent(
    ForkedAgentParams params, runtime::CancellationToken caller_cancel);

// A top-level non-negative integer "tokens_used" of the event's JSON form.
std::optional<std::uint64_t> extract_token_hint(const message::AgentMessage& m);

}  // namespace nolva::agent::fork
