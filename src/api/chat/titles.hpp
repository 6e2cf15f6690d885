#pragma once

// Conversation titles made from the user's first message and its attachments.

#include <string>
#include <string_view>
#include <vector>

#include "api/chat/attachments.hpp"

namespace nolva::api::chat {

inline constexpr std::string_view kDefaultTitle = "新对话";

// The message's first line, trimmed, cut after 30 bytes' worth of whole characters
// (followed by "…" when cut); kDefaultTitle when the line is blank.
std::string generate_session_title(std::string_view message);

// The message's title when it has text; else a title naming up to three attachments.
std::string generate_title_with_attachments(std::string_view message,
                                            const std::vector<AttachmentInput>& attachments);

}  // namespace nolva::api::chat
