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

// Why and until when the chat model sits out after a failure.
struct ModelRest {
  // When it may be used again (ms since the epoch), when waiting helps.
  std::optional<std::int64_t> retry_at_ms;
  // The failure that sent it to rest, as the model layer wrote it; may be empty.
  std::string last_error;
};

// The user's view of a turn's failure text. `rest`: the chat model is not usable now.
TurnFailure describe_turn_failure(std::string_view raw, const std::optional<ModelRest>& rest);

// The rest of the models that can serve the chat role: nothing when one is usable now;
// the earliest retry time among them (none when waiting will not help: exhausted,
// disabled, none set up) and the last error of the first one that failed.
std::optional<ModelRest> chat_model_rest(const llm::router::ModelRouter& router);

}  // namespace nolva::api::chat
