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

}  // namespace nolva::llm::protocol
