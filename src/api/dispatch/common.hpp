#pragma once

// Helpers shared by the dispatch route groups.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/reply.hpp"
#include "dispatch/service.hpp"

namespace nolva::api::dispatch::detail {

// The running dispatch service of the mounted account; throws the AppError answered
// while there is none.
std::shared_ptr<::nolva::dispatch::DispatchService> require_service(const ApiState& state);
// The signed-in account id; throws 401 "Not authenticated" / "No account".
std::string require_identity(const ApiState& state);
// A query parameter as a signed 64-bit integer; throws 400 when it does not parse.
std::optional<std::int64_t> int_param(const Call& call, std::string_view name);
std::optional<std::string> text_param(const Call& call, std::string_view name);

}  // namespace nolva::api::dispatch::detail
