#pragma once

// The connection test of a configured model instance: the cheapest request its wire
// protocol allows, whose outcome becomes the instance's health in the router. It goes
// around the LLM service: no rate-limit permit, no cached client, no call record.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "llm/router.hpp"

namespace nolva::llm::router {

// Success on a 2xx answer (the instance becomes Available); otherwise the error text the
// settings page shows: "Instance {} does not exist" (nothing recorded), "连接失败：{}" when no
// answer came, the 402 balance text, or "HTTP {status}: {first 300 bytes of the body}" (the
// last three reported to the router). The router's locks are never held across the request.
boost::asio::awaitable<std::expected<void, std::string>> probe_instance(ModelRouter& router,
                                                                        const std::string& id);

}  // namespace nolva::llm::router
