#pragma once

// The loopback route groups "/api/auth" (sign-in, sign-in state, logout) and
// "/api/account" (profile, identities, avatar upload slot, phone code).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/auth/context.hpp"
#include "api/router.hpp"
#include "business/nolvaai/auth/types.hpp"

namespace nolva::api::auth {

Router routes();
Router account_routes();

// The services a request of these groups works with; InvalidState when the app gave none.
SignInServices& services_of(const Call& call);

// Leaves the new session in "accounts/<id>/auth_state.json" and makes the account the
// active one of the index. Error texts name the failing step and path.
std::expected<void, std::string> persist_login_for_account(
    const std::filesystem::path& data_dir, const business::nolvaai::auth::LoginResp& reply,
    const std::string& contact);

// The common end of every accepted sign-in: installs the token in the platform client,
// persists the login, mounts the account, installs the session and starts the platform
// channels. Never fails; each step's failure is logged.
boost::asio::awaitable<void> finalize_login(SignInServices& svc,
                                            business::nolvaai::auth::LoginResp reply,
                                            std::string contact, std::string source);

// Starts the account's realtime links for `token`; with a development token or while the
// links are not available they stay dormant.
boost::asio::awaitable<void> start_all_platform_ws(SignInServices& svc, std::string token);

}  // namespace nolva::api::auth
