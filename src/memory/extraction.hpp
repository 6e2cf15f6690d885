#pragma once

// Memory extraction after turns: a forked side agent (memory tool only) reads the recent
// conversation and proposes memories, which are stored for the conversation's identity.
//
// Per conversation the service keeps the turn mark of its last extraction and the key of
// the last message that extraction covered, so one conversation's extraction neither
// skips nor repeats another's messages. One extraction of the account runs at a time;
// requests meanwhile leave only the newest waiting, which runs once as the tail.
//
// Thread-safety: shared by every run of the account; the state is behind one mutex that
// is never held across a suspension.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/model.hpp"
#include "agent/tools/registry.hpp"
#include "agent/types.hpp"
#include "db/memories.hpp"
#include "llm/types.hpp"

namespace nolva::memory::extraction {

using llm::types::Message;

// Turns since a conversation's last extraction before the next one runs (more than this).
inline constexpr std::uint64_t kTurnGap = 2;
inline constexpr std::size_t kManualWriteWindow = 5;
inline constexpr std::size_t kSummaryMessages = 10;
inline constexpr std::string_view kManifestSummary =
    "You are a memory extraction assistant. Output only a JSON array. No other text.";

// "msg_" + hex of SipHash-1-3 (keys 0) over the message's first text part and 0xFF;
// nothing for a message without a text part.
std::optional<std::string> message_key(const Message& m);

// The messages after the one whose key is `cursor` (all of them when none matches).
std::vector<const Message*> filter_messages_after_cursor(const std::vector<Message>& messages,
                                                         const std::optional<std::string>& cursor);
// "[Role] text" of the last ten messages that have a text part, one per line.
std::string build_conversation_summary(const std::vector<const Message*>& messages);
// The extraction instruction, the existing-memory section and the conversation.
std::string extraction_prompt(std::string_view manifest, std::string_view summary);

struct ExtractionDeps {
  std::shared_ptr<agent::runner::TurnModel> model;
  std::shared_ptr<const agent::tools::ToolRegistry> tools;
  std::shared_ptr<db::memories::MemoryStore> store;
  agent::types::PlatformHandle platform;
};

class ExtractMemoriesService {
 public:
  explicit ExtractMemoriesService(ExtractionDeps deps) : deps_(std::move(deps)) {}

  // The number of memories this request's own extraction stored; 0 when skipped, queued
  // or nothing new; the fork's or the store's error text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> extract(
      std::string conversation_id, std::string identity_id, std::vector<Message> messages,
      std::uint64_t turn);

  // One extraction, no gate.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> do_extract(
      const std::string& conversation_id, const std::string& identity_id,
      const std::vector<Message>& messages, std::uint64_t turn);

  // The conversation's turn mark and cursor (tests and logs).
  std::uint64_t last_extracted_turn(const std::string& conversation_id) const;
  std::optional<std::string> cursor(const std::string& conversation_id) const;

 private:
  struct Pending {
    std::string conversation_id;
    std::string identity_id;
    std::vector<Message> messages;
    std::uint64_t turn = 0;
  };
  struct Mark {
    std::uint64_t turn = 0;
    std::optional<std::string> cursor;
  };

  const ExtractionDeps deps_;
  mutable std::mutex mu_;
  std::map<std::string, Mark> marks_;  // by conversation
  bool in_progress_ = false;
  std::optional<Pending> pending_;
};

}  // namespace nolva::memory::extraction
