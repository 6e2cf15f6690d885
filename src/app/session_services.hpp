#pragma once

// What every account build of the application uses: the process's credential store and
// the services of the layers above boot that join each account. A new per-account
// subsystem adds its registrar here.

#include "boot/session.hpp"

namespace nolva::app {

boot::session::SessionServices session_services();

}  // namespace nolva::app
