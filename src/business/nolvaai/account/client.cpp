#include "business/nolvaai/account/client.hpp"

namespace nolva::business::nolvaai::account {

namespace {

template <class T>
boost::asio::awaitable<T> read_get(const platform::http::PlatformHttpClient& http,
                                   std::string path) {
  const auto doc = co_await http.get(path);
  co_return read_reply<T>(doc, path);
}

}  // namespace

OpAccess access_of(AccountOp op) {
  return op == AccountOp::EnsureDefaultBuyer ? OpAccess::Write : OpAccess::Read;
}

boost::asio::awaitable<AccountView> get_account(const platform::http::PlatformHttpClient& http) {
  co_return co_await read_get<AccountView>(http, "/my/account");
}

boost::asio::awaitable<IdentityList> list_identities(
    const platform::http::PlatformHttpClient& http) {
  co_return co_await read_get<IdentityList>(http, "/my/identities");
}

boost::asio::awaitable<LimitsView> get_limits(const platform::http::PlatformHttpClient& http) {
  co_return co_await read_get<LimitsView>(http, "/my/limits");
}

boost::asio::awaitable<ApiKeyList> list_api_keys(const platform::http::PlatformHttpClient& http) {
  co_return co_await read_get<ApiKeyList>(http, "/my/api-keys");
}

boost::asio::awaitable<SessionList> list_sessions(const platform::http::PlatformHttpClient& http) {
  co_return co_await read_get<SessionList>(http, "/my/auth-sessions");
}

boost::asio::awaitable<boost::json::value> ensure_default_buyer(
    const platform::http::PlatformHttpClient& http) {
  auto doc = co_await http.post("/my/nodes/ensure-default-buyer", boost::json::object{});
  co_return std::move(doc.value);
}

}  // namespace nolva::business::nolvaai::account
