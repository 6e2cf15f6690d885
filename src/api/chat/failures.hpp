#pragma once

// What the user is told when a chat turn fails. The model layer's failure texts are
// written for logs (provider bodies, transport messages, health dumps); the chat shows
// a short Chinese sentence per kind of failure instead, and, while the chat model sits
// out a cool-down after a failure, when it can be tried again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::llm::router {
class ModelRouter;
}

namespace nolva::api::chat {

struct TurnFailure {
  // "no_model", "invalid_api_key", "quota", "insufficient_balance", "rate_limited",
  // "network", "cooldown", "model_disabled", "unavailable", "invalid_response",
  // "model_not_found", "prompt_error", "context_overflow", "timeout" or "other".
  std::string kind;
  std::string text;
  // When the chat model may be used again (ms since the epoch); only while it waits.
  std::optional<std::int64_t> retry_at_ms;
};

// The user's view of a turn's failure text. `retry_at_ms` is when the chat model is
// usable again, if it is not usable now.
TurnFailure describe_turn_failure(std::string_view raw, std::optional<std::int64_t> retry_at_ms);

// When the first model that can serve the chat role becomes usable again: nothing when
// one is usable now, or when none will be by waiting (exhausted, disabled, none set up).
std::optional<std::int64_t> chat_retry_at(const llm::router::ModelRouter& router);

}  // namespace nolva::api::chat
