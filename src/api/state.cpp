#include "api/state.hpp"

namespace nolva::api {

AppError no_account_error() { return AppError::invalid_state("no account is mounted"); }

AccountHandles ApiState::require_account() const {
  if (account) {
    if (auto handles = account()) return std::move(*handles);
  }
  throw no_account_error();
}

}  // namespace nolva::api
