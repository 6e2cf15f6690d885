#pragma once

// The sign-in session of one mounted account.

#include "business/nolvaai/account/types.hpp"
#include "business/nolvaai/auth/token_store.hpp"
#include "business/nolvaai/auth/types.hpp"
#include "db/pool.hpp"

namespace nolva::business::nolvaai::auth {

// Holds one AccountAuthState and the account's business pool. Not synchronised: its owner
// keeps it behind one async read-write lock. The operations run SQLite on the calling
// thread; call them on the blocking pool.
//
// Invariant: the session token is kept in the credential store only; the stored row
// always carries `token` as null.
class AccountManager {
 public:
  // Builds the manager and restores the stored session; never fails. The signed-out
  // state when nothing could be restored.
  static AccountManager with_db(db::DbPool db, TokenStore tokens = TokenStore());

  const AccountAuthState& state() const { return state_; }
  AccountAuthState& state() { return state_; }

  // Installs a new signed-in state from a sign-in reply; the token goes to the credential
  // store. Does not write the row.
  void set_session(LoginResp reply, std::string contact);
  // Writes the state (without its token) into the row; failures are logged only.
  void persist_to_db() const;
  // Folds avatar, display name and account type of a fetched profile into the summary;
  // true when something changed (and the row was written).
  bool merge_account_view(const account::AccountView& view);

 private:
  AccountManager(db::DbPool db, TokenStore tokens)
      : db_(std::move(db)), tokens_(std::move(tokens)) {}
  // Whether a session was restored.
  bool try_restore_from_db();
  void try_restore_from_keychain();
  std::optional<std::string> load_token_quietly() const;

  AccountAuthState state_;
  db::DbPool db_;
  TokenStore tokens_;
};

}  // namespace nolva::business::nolvaai::auth
