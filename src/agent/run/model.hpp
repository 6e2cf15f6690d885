#pragma once

// What the turn loop needs from the model service: one streamed call that yields chunks,
// one plain call, and the two per-role figures of the router. The service of the
// application adapts to it in one small class; tests drive the loop with a scripted model.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/error.hpp"
#include "llm/types.hpp"

namespace nolva::agent::runner {

using llm::error::LlmError;
using llm::types::InferenceConfig;
using llm::types::LlmResponse;
using llm::types::Message;
using llm::types::StreamChunk;

// One open streamed answer. Dropping it releases whatever the call holds (rate-limit
// permit, call record).
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next item: a chunk, an error item, or nothing at the end of the answer.
  // Honours Asio cancellation at its suspension points.
  virtual boost::asio::awaitable<std::optional<std::expected<StreamChunk, LlmError>>> next() = 0;
};

// Thread-safety: shared by concurrent runs; every member is safe to call at once.
class TurnModel {
 public:
  virtual ~TurnModel() = default;
  // `role` is the model role's name ("Chat", "Assist", …).
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> stream(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) = 0;
  virtual boost::asio::awaitable<std::expected<LlmResponse, LlmError>> send(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) = 0;
  // The role's context window in tokens, when the router knows it.
  virtual std::optional<std::uint32_t> context_window_for_role(const std::string&) const {
    return std::nullopt;
  }
  // The model serving the role, when the router names one.
  virtual std::optional<std::string> model_name_for_role(const std::string&) const {
    return std::nullopt;
  }
  // The role's largest answer in tokens, when the router knows it.
  virtual std::optional<std::uint32_t> max_output_for_role(const std::string&) const {
    return std::nullopt;
  }
};

}  // namespace nolva::agent::runner
