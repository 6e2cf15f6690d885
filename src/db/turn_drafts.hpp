#pragma once

// The streamed text of running turns, kept as it grows so that a reply the user already
// saw survives a crash: one draft per conversation, replaced as the text grows and
// removed once the turn's text is stored as a message. A draft still present when the
// account starts again belongs to a turn that never finished; recover() closes it as an
// interrupted assistant message with its partial text.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace nolva::db::turn_drafts {

// The message_type of an assistant message closed from a draft at start-up.
inline constexpr std::string_view kInterrupted = "interrupted";

// Replaces the conversation's draft. Blocking.
void save(const DbPool& pool, std::string_view conversation_id, std::string_view agent_id,
          std::string_view text, std::string_view reasoning);
// Removes the conversation's draft, if any. Blocking.
void discard(const DbPool& pool, std::string_view conversation_id);
// Closes every draft as an interrupted assistant message of its conversation (the
// draft and its message in one transaction); the number closed. A draft whose
// conversation is gone is dropped. Blocking.
std::size_t recover(const DbPool& pool);

}  // namespace nolva::db::turn_drafts
