#pragma once

// The request/answer steps both wire protocols share: transport failures become NetworkError,
// error statuses go through the protocol's own status mapping, a one-shot body is read as
// JSON by the protocol's reader.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "llm/error.hpp"
#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"
#include "llm/registry/thinking_style.hpp"
#include "llm/types.hpp"

namespace nolva::llm::protocol {

using ErrorMapper = error::LlmError (*)(int status, std::string_view body);
using ResponseReader = types::LlmResponse (*)(const boost::json::value& v);

struct WireRequest {
  std::string url;
  net::Headers headers;
  std::string body;
};

// A 2xx body that is not JSON gives InvalidResponse with the decoder's text.
boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> exchange_json(
    const ModelHttpClient& client, WireRequest request, ResponseReader read, ErrorMapper map);

// The body of a 2xx answer, not yet read; for an error status the body is read whole and
// mapped.
boost::asio::awaitable<std::expected<std::unique_ptr<BodyStream>, error::LlmError>>
open_event_stream(const ModelHttpClient& client, WireRequest request, ErrorMapper map);

// What both protocol clients are built from: one model instance's endpoint and key, its
// model id, the HTTP client of model endpoints and the instance's reasoning style.
struct ProtocolSettings {
  std::string api_base;  // copied unchanged: no trimming, no slash handling
  std::string api_key;
  std::string model_id;
  ModelHttpClient client;
  registry::ThinkingStyle thinking_style = registry::ThinkingStyle::None;
};

// A protocol client over HTTP: sending, reading and error mapping are shared; the wire format
// (URL, headers, body, answer reading, event stream) is the subclass's. Read-only once built.
class HttpProtocol : public LlmProtocol {
 public:
  explicit HttpProtocol(ProtocolSettings settings) : s_(std::move(settings)) {}

  boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send_message(
      const std::vector<types::Message>& messages,
      const types::InferenceConfig& config) const final;
  boost::asio::awaitable<std::expected<ChunkStreamPtr, error::LlmError>> stream_message(
      const std::vector<types::Message>& messages,
      const types::InferenceConfig& config) const final;

  virtual boost::json::object build_request_body(const std::vector<types::Message>& messages,
                                                 const types::InferenceConfig& config,
                                                 bool stream) const = 0;
  virtual std::string url() const = 0;
  // The protocol's authentication headers, then "Content-Type", then for a stream
  // "Accept-Encoding: identity" (events must not wait for a decoder).
  net::Headers headers(bool stream) const;

  const ProtocolSettings& settings() const { return s_; }

 protected:
  virtual net::Headers auth_headers() const = 0;
  virtual ResponseReader response_reader() const = 0;
  virtual ErrorMapper error_mapper() const = 0;
  virtual ChunkStreamPtr make_stream(std::unique_ptr<BodyStream> body) const = 0;

  ProtocolSettings s_;
};

}  // namespace nolva::llm::protocol
