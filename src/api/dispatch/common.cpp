#include "api/dispatch/common.hpp"

#include <charconv>
#include <fmt/format.h>

namespace nolva::api::dispatch::detail {

std::shared_ptr<::nolva::dispatch::DispatchService> require_service(const ApiState& state) {
  auto svc = state.dispatch ? state.dispatch() : nullptr;
  if (!svc) {
    if (!state.account || !state.account()) throw no_account_error();
    throw AppError::invalid_state("DispatchTask pipeline not initialized");
  }
  return svc;
}

std::string require_identity(const ApiState& state) {
  const auto auth = state.auth_view();
  if (!auth.signed_in) throw AppError::unauthorized("Not authenticated");
  if (auth.account_id.empty()) throw AppError::unauthorized("No account");
  return auth.account_id;
}

std::optional<std::string> text_param(const Call& call, std::string_view name) {
  auto v = call.request().query_param(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::int64_t> int_param(const Call& call, std::string_view name) {
  auto v = call.request().query_param(name);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) {
    throw AppError::bad_request(
        fmt::format("Failed to deserialize query string: {}: invalid digit found in string", name));
  }
  return n;
}

}  // namespace nolva::api::dispatch::detail
