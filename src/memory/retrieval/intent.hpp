#pragma once

// Stage one of retrieval: the latest user message and a short window of the conversation,
// rewritten by the model into an intent label, keyword keys and search queries. Never
// fails: a time-out, an error or an unreadable answer degrades to `fallback_intent`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/model.hpp"

namespace nolva::memory::retrieval::intent {

inline constexpr std::size_t kMaxKeys = 8;
inline constexpr std::size_t kMaxKeyBytes = 80;
inline constexpr std::size_t kMaxQueries = 5;
inline constexpr std::size_t kMaxQueryBytes = 200;

struct IntentResult {
  std::string intent;
  std::vector<std::string> keys;
  std::vector<std::string> queries;

  bool empty() const { return keys.empty() && queries.empty(); }
  bool operator==(const IntentResult&) const = default;
};

enum class ScanMode { Array, Single };

boost::asio::awaitable<IntentResult> rewrite_intent(
    std::shared_ptr<agent::runner::TurnModel> model, std::vector<llm::types::Message> history,
    std::string user_message);

std::string format_history(const std::vector<llm::types::Message>& history);
std::optional<IntentResult> parse_intent(std::string_view reply);
IntentResult fallback_intent(std::string_view user_message);
std::vector<std::string> scan_string_array(std::string_view text, std::string_view name);
std::vector<std::string> collect_complete_strings(std::string_view text, ScanMode mode);
IntentResult normalise(IntentResult r);

}  // namespace nolva::memory::retrieval::intent
