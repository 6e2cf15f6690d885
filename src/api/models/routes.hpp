#pragma once

// The account's model settings over HTTP: instances, role chains, the instance test, the
// local model server's list and read-only views of the router (registry, catalogue, health).
// Writes go to "models.toml" and into the running router, service and limiters at once.
// API keys never leave in the clear: answers carry a masked form, and the masked form sent
// back means "keep the stored key".

#include <string>
#include <string_view>

#include "api/router.hpp"

namespace nolva::api::models {

// The masked form of a key: "" when empty, "****" up to 8 bytes, else the first and last
// four bytes joined by "...".
std::string mask_key(std::string_view key);

// The masked gateway key: "" when empty, "****" up to 10 bytes or when a cut would split a
// character, else the first six and last four bytes joined by "…".
std::string mask_gateway_key(std::string_view key);

// The model routes, to be mounted under /api/models.
Router routes();

}  // namespace nolva::api::models
