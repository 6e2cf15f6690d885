#include "llm/router_probe.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"
#include "util/text.hpp"

namespace nolva::llm::router {

namespace bj = boost::json;

namespace {

// The cut of `text` to at most `n` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> probe_instance(ModelRouter& router,
                                                                        const std::string& id) {
  const auto inst = router.get_instance(id);
  if (!inst) co_return std::unexpected(fmt::format("Instance {} does not exist", id));
  const auto models = router.registry();
  auto wire = registry::ApiProtocol::OpenAICompatible;
  if (auto d = models->find(inst->model_id); d != models->end()) {
    wire = d->second.api_protocol;
  }
  const auto body = bj::serialize(
      bj::object{{"model", inst->model_id},
                 {"max_tokens", 1},
                 {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}});
  std::string url;
  net::Headers headers;
  if (wire == registry::ApiProtocol::AnthropicMessages) {
    const auto& base = inst->api_base;
    url = std::string(util::trim_end_chars(base, "/")) +
          (base.ends_with("/v1") || base.ends_with("/v1/") ? "/messages" : "/v1/messages");
    headers = {{"x-api-key", inst->api_key},
               {"anthropic-version", "2023-06-01"},
               {"content-type", "application/json"}};
  } else {
    url = inst->api_base.size() >= 17 && inst->api_base.ends_with("/chat/completions")
              ? inst->api_base
              : std::string(util::trim_end_chars(inst->api_base, "/")) + "/chat/completions";
    headers = {{"Authorization", "Bearer " + inst->api_key}, {"content-type", "application/json"}};
  }
  const auto client = protocol::proxy_aware_client(inst->api_base, std::chrono::seconds(15));
  auto reply = co_await client.post(std::move(url), std::move(headers), body);
  if (!reply) {
    router.report_error(id, ModelRouter::Failure::Other, reply.error());
    co_return std::unexpected(fmt::format("连接失败：{}", reply.error()));
  }
  if (reply->status >= 200 && reply->status < 300) {
    router.mark_probe_success(id);
    co_return std::expected<void, std::string>{};
  }
  const auto message = reply->status == 402
                           ? std::string("余额不足，请充值后重试 (HTTP 402)")
                           : fmt::format("HTTP {}: {}", protocol::status_line(reply->status),
                                         cut_utf8(reply->body, 300));
  const auto failure = reply->status == 429   ? ModelRouter::Failure::RateLimited
                       : reply->status == 402 ? ModelRouter::Failure::QuotaExhausted
                                              : ModelRouter::Failure::Other;
  router.report_error(id, failure, message);
  co_return std::unexpected(message);
}

}  // namespace nolva::llm::router
