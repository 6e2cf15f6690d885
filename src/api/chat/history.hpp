#pragma once

// The chat routes under "/api/chat" (conversation list, history view, move, delete,
// cancel) and the shaping of stored rows into the messages the chat screen draws.

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "db/conversations.hpp"

namespace nolva::api::chat {

// Stored rows (oldest first) to chat messages, tool calls folded into the assistant
// message that owns them, and the smallest sequence number seen (none for no rows).
std::pair<boost::json::array, std::optional<std::int64_t>> build_chat_messages_from_records(
    const std::vector<db::conversations::MessageRecord>& records);

Router routes();

}  // namespace nolva::api::chat
