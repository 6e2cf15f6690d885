#pragma once

// Reads of the own platform account, and the one operation that changes platform state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "business/nolvaai/account/types.hpp"
#include "platform/http.hpp"

namespace nolva::business::nolvaai::account {

enum class AccountOp : std::uint8_t {
  Get,
  Identities,
  Sessions,
  ApiKeys,
  Limits,
  EnsureDefaultBuyer
};

enum class OpAccess : std::uint8_t { Read, Write };

// EnsureDefaultBuyer may create a node on the platform: a write, whatever it is called.
OpAccess access_of(AccountOp op);

boost::asio::awaitable<AccountView> get_account(const platform::http::PlatformHttpClient& http);
boost::asio::awaitable<IdentityList> list_identities(
    const platform::http::PlatformHttpClient& http);
boost::asio::awaitable<LimitsView> get_limits(const platform::http::PlatformHttpClient& http);
boost::asio::awaitable<ApiKeyList> list_api_keys(const platform::http::PlatformHttpClient& http);
boost::asio::awaitable<SessionList> list_sessions(const platform::http::PlatformHttpClient& http);
// POST "/my/nodes/ensure-default-buyer" with {}; the platform's reply as it came.
boost::asio::awaitable<boost::json::value> ensure_default_buyer(
    const platform::http::PlatformHttpClient& http);

}  // namespace nolva::business::nolvaai::account
