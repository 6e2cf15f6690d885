#include "auth/keychain.hpp"

namespace nolva::auth::keychain {
namespace {

std::optional<std::string> load_entry(std::string_view entry, CredentialStore& store) {
  try {
    return store.get(entry);
  } catch (const CredentialError& e) {
    throw AppError::auth(std::string("Failed to load token: ") + e.what());
  }
}

void store_entry(std::string_view entry, std::string_view token, CredentialStore& store) {
  try {
    store.set(entry, token);
  } catch (const CredentialError& e) {
    throw AppError::auth(std::string("Failed to store token: ") + e.what());
  }
}

void delete_entry(std::string_view entry, CredentialStore& store) {
  try {
    store.remove(entry);
  } catch (const CredentialError& e) {
    throw AppError::auth(std::string("Failed to delete token: ") + e.what());
  }
}

}  // namespace

std::optional<std::string> load_token(CredentialStore& store) {
  return load_entry(kTokenAccount, store);
}
void store_token(std::string_view token, CredentialStore& store) {
  store_entry(kTokenAccount, token, store);
}
void delete_token(CredentialStore& store) { delete_entry(kTokenAccount, store); }

std::string account_token_entry(std::string_view account_id) {
  return std::string(kTokenAccount) + ":" + std::string(account_id);
}
std::optional<std::string> load_account_token(std::string_view account_id, CredentialStore& store) {
  return load_entry(account_token_entry(account_id), store);
}
void store_account_token(std::string_view account_id, std::string_view token,
                         CredentialStore& store) {
  store_entry(account_token_entry(account_id), token, store);
}
void delete_account_token(std::string_view account_id, CredentialStore& store) {
  delete_entry(account_token_entry(account_id), store);
}

}  // namespace nolva::auth::keychain
