#pragma once

// The inbox and event catalog routes of the mounted account:
// - /api/inbox: list, count, deliver as the user, get, read, acted, archive;
// - /api/event-catalog: list, get, delete (own entries), register a system type.
// Changes are announced on /ws by the inbox service. Failures answer an error status with
// the AppError body.

#include "api/router.hpp"

namespace nolva::api::inbox {

Router inbox_routes();
Router catalog_routes();

}  // namespace nolva::api::inbox
