#pragma once

// How a chat turn that did not complete is kept: a failed turn ends with an assistant
// row of type "failed" holding the failure as the user saw it, a stopped turn with an
// assistant row of type "stopped" holding the text streamed before the stop (possibly
// empty). Both stay in the history after a reload. A retry takes the unfinished turn
// back (its question and everything after it) before the question is asked again, so
// the conversation holds the question once.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace nolva::db::turn_outcomes {

inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kStopped = "stopped";

// Whether a row's message_type marks the end of a failed or stopped turn.
bool is_unfinished_mark(std::string_view message_type);

// Appends the closing row of a failed or stopped turn. Blocking.
void append_mark(const DbPool& pool, std::string_view conversation_id, std::string_view agent_id,
                 std::string_view message_type, std::string_view content,
                 std::string_view reasoning);

// When the newest turn of the conversation (its last user message and the rows after it)
// ended failed or stopped, deletes that turn in one transaction and returns the number
// of rows removed; 0 when the newest turn completed or there is none. Blocking.
std::int64_t take_back_unfinished_turn(const DbPool& pool, std::string_view conversation_id);

}  // namespace nolva::db::turn_outcomes
