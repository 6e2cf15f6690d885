#pragma once

// The Anthropic Messages protocol: POST {api_base}/v1/messages with "x-api-key" and
// "anthropic-version"; system messages travel as the top-level "system" text; streamed
// answers as typed server-sent events (anthropic_stream.hpp).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/protocol/openai.hpp"

namespace nolva::llm::protocol::anthropic {

inline constexpr std::string_view kApiVersion = "2023-06-01";

class AnthropicProtocol final : public HttpProtocol {
 public:
  using HttpProtocol::HttpProtocol;

  boost::json::object build_request_body(const std::vector<types::Message>& messages,
                                         const types::InferenceConfig& config,
                                         bool stream) const override;
  std::string url() const override { return s_.api_base + "/v1/messages"; }

  static types::LlmResponse parse_response(const boost::json::value& v);
  static error::LlmError map_http_error(int status, std::string_view body);

 protected:
  net::Headers auth_headers() const override;
  ResponseReader response_reader() const override { return &parse_response; }
  ErrorMapper error_mapper() const override { return &map_http_error; }
  ChunkStreamPtr make_stream(std::unique_ptr<BodyStream> body) const override;
};

// The system text (the first text part of each system message, joined by line feeds; nothing
// when there is no system message) and the other messages in order.
std::pair<std::optional<std::string>, std::vector<const types::Message*>> extract_system(
    const std::vector<types::Message>& messages);

}  // namespace nolva::llm::protocol::anthropic
