#pragma once

// The OpenAI-compatible chat-completions protocol: POST {api_base}/chat/completions with a
// bearer key; one-shot answers as one JSON document, streamed answers as server-sent events
// (openai_stream.hpp).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "llm/protocol/exchange.hpp"

namespace nolva::llm::protocol::openai {

class OpenAIProtocol final : public HttpProtocol {
 public:
  using HttpProtocol::HttpProtocol;

  boost::json::object build_request_body(const std::vector<types::Message>& messages,
                                         const types::InferenceConfig& config,
                                         bool stream) const override;
  std::string url() const override { return s_.api_base + "/chat/completions"; }

  // Never fails: missing or mistyped fields read as empty, "stop" and zero usage.
  static types::LlmResponse parse_response(const boost::json::value& v);
  static error::LlmError map_http_error(int status, std::string_view body);

 protected:
  net::Headers auth_headers() const override;
  ResponseReader response_reader() const override { return &parse_response; }
  ErrorMapper error_mapper() const override { return &map_http_error; }
  ChunkStreamPtr make_stream(std::unique_ptr<BodyStream> body) const override;
};

// The messages array of a request, in order (see the .cpp for the per-message rules).
boost::json::array build_messages(const std::vector<types::Message>& messages);

}  // namespace nolva::llm::protocol::openai
