#pragma once

// The ordered message list of one agent run, its byte snapshot (what a dispatch
// checkpoint stores) and the token estimate the loop's thresholds use.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace nolva::agent::memory {

using llm::types::Message;

// Owned by one run and changed only by the task driving it; no operation locks.
struct WorkingMemory {
  // Compressed snapshots larger than this are refused, never truncated.
  static constexpr std::size_t kSnapshotCap = 4 * 1024 * 1024;

  std::vector<Message> messages;  // oldest first
  // Chosen by the creator (50 for chat, dispatched and resident runs, 30 for forks);
  // informational: compaction has its own trigger.
  std::size_t message_limit = 50;

  // JSON array of messages in the snapshot form, compressed as one zstd frame (level 3).
  // Error "working-memory snapshot {}B exceeds cap {}B" above the cap.
  static std::expected<std::string, std::string> snapshot_messages(
      std::span<const Message> messages);
  static std::expected<WorkingMemory, std::string> from_snapshot(std::string_view bytes,
                                                                 std::size_t message_limit);

  // Replaces everything before the kept tail with `summary`. The tail holds at least
  // `keep` messages and never starts with a message holding a tool result (its call
  // would be lost); index 0 is never kept. Nothing changes when no such cut exists.
  void replace_with_compact(Message summary, std::size_t keep);
};

// Bytes ÷ 3 per text and tool result, max(base64 ÷ 1000, 200) per image, compact JSON
// of a tool input ÷ 3 + 20 per tool use. Roles, ids and reasoning count nothing.
std::uint64_t estimate_messages_tokens(std::span<const Message> messages);

}  // namespace nolva::agent::memory
