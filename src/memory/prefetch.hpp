#pragma once

// The turn-zero memory recall of a top-level run: messages that need no memory (greetings,
// thanks, short acknowledgements) make no model call; anything else runs the recall over
// the identity's memories, skipping those the run has shown already.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hooks/types.hpp"
#include "agent/run/model.hpp"
#include "db/memories.hpp"

namespace nolva::memory::prefetch {

bool is_idle_message(std::string_view text);

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> turn_zero_recall(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string question, std::vector<std::string> surfaced);

}  // namespace nolva::memory::prefetch
