#pragma once

// What the sign-in and account route groups share: the process's platform client and
// account manager cells (the same ones every other part of the process holds), and the
// account session that mounts and takes down accounts.

#include <functional>
#include <memory>

#include "account/session.hpp"
#include "business/nolvaai/auth/manager.hpp"
#include "platform/http.hpp"
#include "util/guarded.hpp"

namespace nolva::api::auth {

using PlatformClientCell = util::Guarded<platform::http::PlatformHttpClient>;
using AccountManagerCell = util::Guarded<business::nolvaai::auth::AccountManager>;

struct SignInServices {
  std::shared_ptr<account::AccountSession> session;
  std::shared_ptr<PlatformClientCell> platform_client;
  // The process's account manager cell, or null while none exists (no account was
  // ever built).
  std::function<std::shared_ptr<AccountManagerCell>()> account_manager;

  // A snapshot of the process's platform client for one exchange: token and node are
  // copied together, so a sign-in or sign-out meanwhile never leaves a call half
  // switched, and no lock is held across the network call.
  platform::http::PlatformHttpClient platform() const { return platform_client->copy(); }
  // One short change of the process's platform client (token, node).
  template <class F>
  void update_platform(F&& f) const {
    platform_client->write(std::forward<F>(f));
  }

  std::shared_ptr<AccountManagerCell> manager() const {
    return account_manager ? account_manager() : nullptr;
  }
  // The session of the signed-in account, or the signed-out state.
  business::nolvaai::auth::AccountAuthState state() const {
    const auto cell = manager();
    if (!cell) return {};
    return cell->read([](const business::nolvaai::auth::AccountManager& m) { return m.state(); });
  }
  // Ends the session locally: the platform client drops token and node, and the manager
  // writes itself signed out. Blocking (the manager's database).
  void sign_out_locally() const {
    update_platform([](platform::http::PlatformHttpClient& c) {
      c.clear_token();
      c.set_node_id(std::nullopt);
    });
    if (const auto cell = manager()) {
      cell->write([](business::nolvaai::auth::AccountManager& m) {
        m.state() = business::nolvaai::auth::AccountAuthState{};
        m.persist_to_db();
      });
    }
  }
};

}  // namespace nolva::api::auth
