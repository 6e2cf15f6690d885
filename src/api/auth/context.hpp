#pragma once

// What the sign-in and account route groups share: the container of the process, whose
// platform client and account manager cells they read and change (the same ones every
// other part of the process holds), and the session functions that mount and take down
// its account.

#include <memory>

#include "boot/session.hpp"
#include "business/nolvaai/auth/manager.hpp"
#include "platform/http.hpp"
#include "state/app_state.hpp"

namespace nolva::api::auth {

struct SignInServices {
  state::AppState app;
  boot::session::SessionServices services;
  // Where account databases are built (the shell's main thread in the product).
  boot::session::RunOnMain run_on_main;

  // A snapshot of the process's platform client for one exchange: token and node are
  // copied together, so a sign-in or sign-out meanwhile never leaves a call half
  // switched, and no lock is held across the network call.
  platform::http::PlatformHttpClient platform() const { return app.platform_client->copy(); }
  // One short change of the process's platform client (token, node).
  template <class F>
  void update_platform(F&& f) const {
    app.platform_client->write(std::forward<F>(f));
  }

  // The process's account manager cell: the container's, or — in a container built
  // without one — the mounted account's. Null while neither exists.
  std::shared_ptr<state::AccountManagerCell> manager() const {
    if (app.account_manager) return app.account_manager;
    const auto mounted = app.mounted();
    return mounted ? mounted->account_manager : nullptr;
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
