#pragma once

// The session token's credential-store entry, as the account manager reaches it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/credential_store.hpp"
#include "auth/keychain.hpp"
#include "auth/persist.hpp"

namespace nolva::business::nolvaai::auth {

using nolva::auth::keychain::kTokenAccount;
using nolva::auth::persist::get_token_expiry;
using nolva::auth::persist::is_dev_bypass_token;
using nolva::auth::persist::is_token_likely_valid;

// The keychain functions over one credential store (the process's by default), so that
// a manager can be given a store of its own. Failures are the keychain's AppErrors.
class TokenStore {
 public:
  TokenStore() : store_(nolva::secrets::default_credential_store()) {}
  explicit TokenStore(std::shared_ptr<nolva::secrets::CredentialStore> store)
      : store_(std::move(store)) {}

  std::optional<std::string> load_token() const {
    return nolva::auth::keychain::load_token(*store_);
  }
  void store_token(std::string_view token) const {
    nolva::auth::keychain::store_token(token, *store_);
  }
  void delete_token() const { nolva::auth::keychain::delete_token(*store_); }

 private:
  std::shared_ptr<nolva::secrets::CredentialStore> store_;
};

}  // namespace nolva::business::nolvaai::auth
