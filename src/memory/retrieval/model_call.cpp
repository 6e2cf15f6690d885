#include "memory/retrieval/model_call.hpp"

#include "runtime/race.hpp"
#include "util/json.hpp"

namespace nolva::memory::retrieval {

boost::asio::awaitable<std::expected<std::string, CallFailure>> json_call(
    agent::runner::TurnModel* model, std::string system, std::string user,
    std::uint32_t max_tokens, std::chrono::seconds bound) {
  if (model == nullptr) co_return std::unexpected(CallFailure{false, "no model is configured"});
  std::vector<llm::types::Message> messages;
  messages.push_back(llm::types::Message::system(std::move(system)));
  messages.push_back(llm::types::Message::user(std::move(user)));
  llm::types::InferenceConfig config;
  config.temperature = 0.0f;
  config.max_tokens = max_tokens;
  config.json_mode = true;
  auto call = model->send("Assist", messages, config);
  auto answer = co_await runtime::with_timeout(bound, std::move(call));
  if (!answer) co_return std::unexpected(CallFailure{true, "timed out"});
  if (!*answer) co_return std::unexpected(CallFailure{false, answer->error().what()});
  co_return std::move((*answer)->content);
}

std::optional<boost::json::value> strict_json(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc || !doc->duplicates->empty()) return std::nullopt;
  return std::move(doc->value);
}

}  // namespace nolva::memory::retrieval
