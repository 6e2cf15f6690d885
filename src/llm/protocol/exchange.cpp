#include "llm/protocol/exchange.hpp"

#include <boost/json.hpp>

#include "llm/protocol/json_text.hpp"

namespace nolva::llm::protocol {

namespace asio = boost::asio;

// Awaitables are named before they are awaited: g++ 12 mishandles temporaries built inside a
// co_await expression.

asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> exchange_json(
    const ModelHttpClient& client, WireRequest request, ResponseReader read, ErrorMapper map) {
  auto op =
      client.post(std::move(request.url), std::move(request.headers), std::move(request.body));
  auto response = co_await std::move(op);
  if (!response) co_return std::unexpected(error::LlmError::network_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(map(response->status, response->body));
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(response->body, ec);
  if (ec) co_return std::unexpected(error::LlmError::invalid_response(ec.message()));
  co_return read(v);
}

asio::awaitable<std::expected<std::unique_ptr<BodyStream>, error::LlmError>> open_event_stream(
    const ModelHttpClient& client, WireRequest request, ErrorMapper map) {
  auto op = client.post_stream(std::move(request.url), std::move(request.headers),
                               std::move(request.body));
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(error::LlmError::network_error(body.error()));
  const int status = (*body)->status();
  if (status < 200 || status > 299) {
    const std::string text = co_await (*body)->read_all();
    co_return std::unexpected(map(status, text));
  }
  co_return std::move(*body);
}

net::Headers HttpProtocol::headers(bool stream) const {
  net::Headers h = auth_headers();
  h.emplace_back("Content-Type", "application/json");
  if (stream) h.emplace_back("Accept-Encoding", "identity");
  return h;
}

asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> HttpProtocol::send_message(
    const std::vector<types::Message>& messages, const types::InferenceConfig& config) const {
  auto op = exchange_json(
      s_.client, {url(), headers(false), json_text(build_request_body(messages, config, false))},
      response_reader(), error_mapper());
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<ChunkStreamPtr, error::LlmError>> HttpProtocol::stream_message(
    const std::vector<types::Message>& messages, const types::InferenceConfig& config) const {
  auto op = open_event_stream(
      s_.client, {url(), headers(true), json_text(build_request_body(messages, config, true))},
      error_mapper());
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return make_stream(std::move(*body));
}

}  // namespace nolva::llm::protocol
