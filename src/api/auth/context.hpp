#pragma once

// What the sign-in and account route groups share: the platform client and the account
// manager, each behind its own async read-write lock, and the container whose account
// they mount and take down.

#include <memory>
#include <optional>

#include "boot/session.hpp"
#include "business/nolvaai/auth/manager.hpp"
#include "platform/http.hpp"
#include "runtime/semaphore.hpp"
#include "state/app_state.hpp"

namespace nolva::api::auth {

// The platform client of the process. Calls hold the read lock for the whole exchange;
// sign-in and sign-out replace the token under the write lock, so a call never sees a
// token half replaced.
struct PlatformSlot {
  explicit PlatformSlot(platform::http::PlatformHttpClient c) : client(std::move(c)) {}
  runtime::AsyncRwLock lock;
  platform::http::PlatformHttpClient client;
};

// The session of the mounted account; empty (signed out) while nothing is mounted.
struct ManagerSlot {
  runtime::AsyncRwLock lock;
  std::optional<business::nolvaai::auth::AccountManager> manager;

  // Under either lock: the session, or the signed-out state.
  business::nolvaai::auth::AccountAuthState state() const {
    return manager ? manager->state() : business::nolvaai::auth::AccountAuthState{};
  }
};

struct SignInServices {
  state::AppState app;
  std::shared_ptr<PlatformSlot> platform;
  std::shared_ptr<ManagerSlot> session = std::make_shared<ManagerSlot>();
  boot::session::SessionServices services;
  // Where account databases are built (the shell's main thread in the product).
  boot::session::RunOnMain run_on_main;
};

}  // namespace nolva::api::auth
