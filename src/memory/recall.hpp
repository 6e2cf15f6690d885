#pragma once

// Memory recall: for one identity and a piece of conversation context, the few memories
// worth putting in front of the agent (header scan, optional vector pre-filter, a model's
// selection of at most five, full read with the access counted). Also the topic-drift
// check of later turns.
//
// Model calls go through the turn loop's model face and are bounded by kModelCallBound;
// a call that does not answer in time counts as a failed call.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/model.hpp"
#include "db/memories.hpp"

namespace nolva::memory::recall {

inline constexpr auto kModelCallBound = std::chrono::seconds(15);
inline constexpr std::size_t kMaxSelected = 5;
inline constexpr std::size_t kPrefilterThreshold = 40;
inline constexpr std::size_t kPrefilterTopK = 30;

struct RecallResult {
  std::vector<db::memories::Memory> memories;
  std::vector<std::string> surfaced_ids;
  std::optional<std::string> prerendered;

  bool empty() const { return memories.empty() && !prerendered; }
  std::string format_for_prompt() const;
};

struct TopicDriftResponse {
  bool topic_changed = false;
  std::optional<std::string> new_topic_summary;
};

using SurfacedIds = std::set<std::string>;

// The recall steps; an error text when the header scan, the model call or the read fails.
boost::asio::awaitable<std::expected<RecallResult, std::string>> find_relevant_memories_inner(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string context, SurfacedIds surfaced);

// Never fails: an error is logged and answers an empty result.
boost::asio::awaitable<RecallResult> find_relevant_memories(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string context, SurfacedIds surfaced);

// The selected ids among `valid` (at most five, in answer order); empty when unreadable.
std::vector<std::string> parse_selection_response(std::string_view answer, const SurfacedIds& valid);
std::optional<std::vector<std::string>> try_parse_json(std::string_view text,
                                                       const SurfacedIds& valid);

// The new topic's summary when the last messages moved to a new topic.
boost::asio::awaitable<std::optional<std::string>> detect_topic_drift(
    std::shared_ptr<agent::runner::TurnModel> model, std::vector<llm::types::Message> messages);
TopicDriftResponse parse_topic_drift(std::string_view answer);

// The first text part of a message, or null.
const std::string* first_text(const llm::types::Message& m);

}  // namespace nolva::memory::recall
