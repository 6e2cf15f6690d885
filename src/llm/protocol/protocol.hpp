#pragma once

// The protocol-client interface every model call ends in, and the pieces both wire protocols
// share. One client per model instance, shared read-only by any number of concurrent calls.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.hpp"
#include "llm/protocol/token_estimate.hpp"
#include "llm/types.hpp"

namespace nolva::llm::protocol {

// One item of a streamed answer: a chunk, or the error that ends the stream.
using StreamItem = std::expected<types::StreamChunk, error::LlmError>;

// A streamed answer, read by one consumer. Items come in order; after the final chunk or an
// error item the stream reports its end (nothing). Destroying it stops the transfer.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

class LlmProtocol {
 public:
  virtual ~LlmProtocol() = default;

  // `messages` and `config` are borrowed until the call completes. Cancelling the awaiting
  // coroutine stops the transfer.
  virtual boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send_message(
      const std::vector<types::Message>& messages, const types::InferenceConfig& config) const = 0;
  // An error when the request failed before any answer arrived (transport failure or an error
  // status); otherwise the stream, which no longer borrows the arguments.
  virtual boost::asio::awaitable<std::expected<ChunkStreamPtr, error::LlmError>> stream_message(
      const std::vector<types::Message>& messages, const types::InferenceConfig& config) const = 0;

  std::size_t count_tokens(std::string_view text) const { return protocol::count_tokens(text); }
};

// "404 Not Found": the status and its standard reason phrase (only the number when unknown).
std::string status_line(int status);

// The temperature as sent: widened and rounded to two decimals, half away from zero, so 0.7f
// goes out as 0.7 and not 0.699999988.
double wire_temperature(float temperature);

// The member `key` of `v` when `v` is an object that has it; nothing otherwise.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
// That member's text when it is a string; empty otherwise.
std::string_view string_member(const boost::json::value* v, std::string_view key);

// A non-negative integer kept to 32 bits (saturating); nothing for anything else.
std::optional<std::uint32_t> read_u32(const boost::json::value* v);

// The error a provider reports inside an otherwise successful stream (an "error" object):
// rate-limit and overload errors become RateLimited (60 s / 30 s) and quota errors
// QuotaExhausted, so the router classifies them as it does the equivalent statuses; anything
// else is a NetworkError naming the provider's message.
error::LlmError in_stream_error(const boost::json::value& error);

}  // namespace nolva::llm::protocol
