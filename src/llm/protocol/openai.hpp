#pragma once

// The OpenAI-compatible chat-completions protocol: POST {api_base}/chat/completions with a
// bearer key; one-shot answers as one JSON document, streamed answers as server-sent events
// (openai_stream.hpp).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"
#include "llm/registry/thinking_style.hpp"

namespace nolva::llm::protocol {

// What both protocol clients are built from: one model instance's endpoint and key, its
// model id, the HTTP client of model endpoints and the instance's reasoning style.
struct ProtocolSettings {
  std::string api_base;  // copied unchanged: no trimming, no slash handling
  std::string api_key;
  std::string model_id;
  ModelHttpClient client;
  registry::ThinkingStyle thinking_style = registry::ThinkingStyle::None;
};

}  // namespace nolva::llm::protocol

namespace nolva::llm::protocol::openai {

class OpenAIProtocol final : public LlmProtocol {
 public:
  explicit OpenAIProtocol(ProtocolSettings settings) : s_(std::move(settings)) {}

  boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send_message(
      const std::vector<types::Message>& messages,
      const types::InferenceConfig& config) const override;
  boost::asio::awaitable<std::expected<ChunkStreamPtr, error::LlmError>> stream_message(
      const std::vector<types::Message>& messages,
      const types::InferenceConfig& config) const override;

  boost::json::object build_request_body(const std::vector<types::Message>& messages,
                                         const types::InferenceConfig& config, bool stream) const;
  std::string url() const { return s_.api_base + "/chat/completions"; }
  net::Headers headers(bool stream) const;

  // Never fails: missing or mistyped fields read as empty, "stop" and zero usage.
  static types::LlmResponse parse_response(const boost::json::value& v);
  static error::LlmError map_http_error(int status, std::string_view body);

  const ProtocolSettings& settings() const { return s_; }

 private:
  ProtocolSettings s_;
};

// The messages array of a request, in order (see the .cpp for the per-message rules).
boost::json::array build_messages(const std::vector<types::Message>& messages);

}  // namespace nolva::llm::protocol::openai
