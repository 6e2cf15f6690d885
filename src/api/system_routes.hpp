#pragma once

#include "api/router.hpp"

namespace nolva::api {

inline constexpr std::string_view kAppVersion = "0.2.2";

namespace system {
// /health, /ack, /check-update, /install-update.
Router routes();
}  // namespace system

namespace resources {
// The lease manager's live leases and the operation gates; 401 while signed out.
boost::asio::awaitable<Reply> snapshot(Call& call);
}  // namespace resources

namespace subagents {
// GET /tools: the mounted account's tool catalogue.
boost::asio::awaitable<Reply> list_tools(Call& call);
}  // namespace subagents

}  // namespace nolva::api
