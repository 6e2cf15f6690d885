#pragma once

// The session token of the signed-in account, kept in the credential store and nowhere
// else: neither the sign-in state stored in the account database nor the pending
// sign-in file carries it in the clear.

#include <optional>
#include <string>
#include <string_view>

#include "secrets/credential_store.hpp"
#include "error/app_error.hpp"

namespace nolva::auth::keychain {

using secrets::CredentialStore;
using secrets::default_credential_store;
using secrets::kCredentialService;
using secrets::CredentialError;

// The entry of the signed-in account's token (service kCredentialService).
inline constexpr std::string_view kTokenAccount = "jwt_token";

// The token, or nullopt when none is stored. Store failures throw AppError (auth kind)
// "Failed to load token: <cause>".
std::optional<std::string> load_token(CredentialStore& store = *default_credential_store());
// Replaces the stored token. Throws AppError "Failed to store token: <cause>".
void store_token(std::string_view token, CredentialStore& store = *default_credential_store());
// Removes the token; no stored token is success. Throws AppError "Failed to delete token: <cause>".
void delete_token(CredentialStore& store = *default_credential_store());

// The token of a sign-in that waits for its account to be mounted, filed per account
// ("jwt_token:<account id>") so that a sign-in for another account never replaces the
// mounted account's token. Same failures as above.
std::string account_token_entry(std::string_view account_id);
std::optional<std::string> load_account_token(std::string_view account_id,
                                              CredentialStore& store = *default_credential_store());
void store_account_token(std::string_view account_id, std::string_view token,
                         CredentialStore& store = *default_credential_store());
void delete_account_token(std::string_view account_id,
                          CredentialStore& store = *default_credential_store());

}  // namespace nolva::auth::keychain
