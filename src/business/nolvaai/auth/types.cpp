#include "business/nolvaai/auth/types.hpp"

#include "util/json.hpp"

namespace nolva::business::nolvaai::auth {

std::string to_compact_json(const AccountAuthState& state) {
  return util::json::to_json_text(state);
}

std::string to_pretty_json(const AccountAuthState& state) {
  return util::json::dump_pretty(*util::json::write(state));
}

std::expected<AccountAuthState, std::string> read_auth_state(std::string_view text) {
  auto state = util::json::read_json<AccountAuthState>(text);
  if (!state) return std::unexpected(state.error().text());
  return std::move(*state);
}

}  // namespace nolva::business::nolvaai::auth
