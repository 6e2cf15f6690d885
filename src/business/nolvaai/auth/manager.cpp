#include "business/nolvaai/auth/manager.hpp"

#include "log/logging.hpp"

namespace nolva::business::nolvaai::auth {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("business::nolvaai::auth::manager");
}

}  // namespace

AccountManager AccountManager::with_db(db::DbPool db, TokenStore tokens) {
  AccountManager manager(std::move(db), std::move(tokens));
  if (!manager.try_restore_from_db()) manager.try_restore_from_keychain();
  return manager;
}

std::optional<std::string> AccountManager::load_token_quietly() const {
  try {
    return tokens_.load_token();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool AccountManager::try_restore_from_db() {
  std::optional<std::string> row;
  try {
    auto conn = db_.get();
    row = conn->query_scalar<std::string>("SELECT value FROM config WHERE key = 'auth_state'");
  } catch (const std::exception&) {
    return false;
  }
  if (!row) return false;
  auto read = read_auth_state(*row);
  if (!read) {
    log()->warn("saved auth state is not in current format, forcing re-login error={}",
                read.error());
    return false;
  }
  AccountAuthState saved = std::move(*read);
  const bool token_in_row = saved.token.has_value();
  std::optional<std::string> token = token_in_row ? saved.token : load_token_quietly();
  if (!saved.is_authenticated || !saved.account || !token) {
    log()->info("saved auth state incomplete (legacy payload?), forcing re-login");
    return false;
  }
  if (!is_token_likely_valid(*token)) {
    log()->warn("auth token expired, clearing saved state");
    return false;
  }
  if (token_in_row) {
    try {
      tokens_.store_token(*token);
    } catch (const std::exception&) {
    }
  }
  log()->info("restored auth state from DB account={} display_name={}",
              saved.account->account_number, saved.account->display_name);
  saved.token = std::move(token);
  state_ = std::move(saved);
  return true;
}

void AccountManager::try_restore_from_keychain() {
  const auto token = load_token_quietly();
  if (!token) return;
  if (is_token_likely_valid(*token)) {
    log()->info(
        "found valid token in Keychain but no account summary in DB; user must re-login to "
        "populate state");
    return;
  }
  try {
    tokens_.delete_token();
  } catch (const std::exception&) {
  }
}

void AccountManager::set_session(LoginResp reply, std::string contact) {
  const auto expiry = get_token_expiry(reply.token);
  try {
    tokens_.store_token(reply.token);
  } catch (const std::exception&) {
  }
  AccountAuthState next;
  next.is_authenticated = true;
  next.contact = std::move(contact);
  next.account = std::move(reply.account);
  next.active_node_id = std::move(reply.node_id);
  next.token = std::move(reply.token);
  next.session_id = std::move(reply.session_id);
  next.token_expires_at = expiry;
  state_ = std::move(next);
}

void AccountManager::persist_to_db() const {
  AccountAuthState copy = state_;
  copy.token.reset();
  const std::string text = to_compact_json(copy);
  try {
    auto conn = db_.get();
    conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_state', ?1)", text);
  } catch (const std::exception& e) {
    log()->warn("failed to persist auth state error={}", e.what());
  }
}

bool AccountManager::merge_account_view(const account::AccountView& view) {
  if (!state_.account) return false;
  auto& summary = *state_.account;
  bool changed = false;
  if (summary.avatar_url != view.avatar_url) {
    summary.avatar_url = view.avatar_url;
    changed = true;
  }
  if (summary.display_name != view.display_name) {
    summary.display_name = view.display_name;
    changed = true;
  }
  if (summary.account_type != view.account_type) {
    summary.account_type = view.account_type;
    changed = true;
  }
  if (changed) persist_to_db();
  return changed;
}

}  // namespace nolva::business::nolvaai::auth
