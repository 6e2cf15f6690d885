#include "llm/protocol/exchange.hpp"

#include <boost/json.hpp>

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

}  // namespace nolva::llm::protocol
