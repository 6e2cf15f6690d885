#pragma once

// In-run compaction: when a run's working memory grows too long for the model's window,
// a model summarises it and the older messages are replaced by the summary in memory.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "agent/run/model.hpp"

namespace nolva::agent::compact {

using llm::types::Message;

inline constexpr std::chrono::seconds kCompactTimeout{45};
inline constexpr std::size_t kCompactMessageCount = 51;
inline constexpr std::size_t kCompactKeep = 6;
inline constexpr std::string_view kCompactingText = "正在压缩对话历史...";

// Compaction runs when the estimate exceeds three quarters of the window or the list
// holds 51 messages or more.
bool needs_compaction(std::span<const Message> messages, std::uint64_t context_window);

// The text itself up to 2,048 bytes; else every character starting at or before byte
// 2048, then "\n[…截断 {n} 字符]" with the removed byte count.
std::string truncate_for_compact(std::string_view text);

// "[Role] text" lines of the text parts, each shortened by truncate_for_compact.
std::string build_transcript(std::span<const Message> messages);

// The model's summary (untrimmed), or the error text. Bounded by 45 s.
boost::asio::awaitable<std::expected<std::string, std::string>> compact_messages(
    runner::TurnModel& model, std::span<const Message> messages);

}  // namespace nolva::agent::compact
