#pragma once

// The account session over the container: what the sign-in routes and the account
// commands call to list, choose, mount and take down accounts.

#include <memory>

#include "account/session.hpp"
#include "boot/session.hpp"
#include "state/app_state.hpp"

namespace nolva::boot::session {

std::shared_ptr<account::AccountSession> make_account_session(state::AppState app,
                                                              SessionServices services,
                                                              RunOnMain run_on_main);

}  // namespace nolva::boot::session
