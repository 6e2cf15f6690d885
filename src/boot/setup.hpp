#pragma once

// The opening steps of start-up: configuration, data directory, the shelving of a
// pre-account layout, the choice of this run's account directory, and taking a
// pending sign-in into the account's database. All synchronous; they run on the
// thread that builds the application, before any account task exists.

#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "auth/account_index.hpp"
#include "secrets/credential_store.hpp"
#include "config/app_config.hpp"
#include "db/pool.hpp"

namespace nolva::boot::setup {

// The pending sign-in file in an account directory.
inline constexpr std::string_view kAuthStateFile = "auth_state.json";

// The configuration of this run: the file and environment, or the built-in defaults
// (with the environment overrides) when the file cannot be read.
config::AppConfig load_config(secrets::CredentialStore& store);

// Where this run keeps its data.
struct AccountLayout {
  std::filesystem::path data_dir;
  auth::account_index::Index index;
  // The active account's id, or "_init" when none is signed in.
  std::string account_id;
  // "<data_dir>/accounts/<account_id>", created; `account_dir_text` is its UTF-8 text,
  // which the databases and every later account step receive.
  std::filesystem::path account_dir;
  std::string account_dir_text;
};

// Creates the data directory, shelves a pre-account layout, loads the index and
// creates the account directory. An active id that is not a safe folder name is
// ignored with a warning (the run starts signed out). Fails with
// "Failed to create data directory '…': …", "Failed to create account data dir '…': …"
// or "Non-UTF8 data dir path: …".
std::expected<AccountLayout, std::string> resolve_account_layout(const config::AppConfig& config);

// Moves the single-account files of an old installation ("nolvaai.db" present,
// "accounts" absent) into "_legacy_<unix seconds>". Never fails; problems are logged.
void shelve_legacy_layout_if_present(const std::filesystem::path& data_dir);

// Stores a pending sign-in left in `account_dir` as row 'auth_state' of the business
// database's config table, then removes the file. A token found in the file is moved
// into the credential store (keychain::store_account_token under the directory's
// name) and never reaches the database; when the store refuses it, the file stays for
// the next start. Never fails; problems are logged.
void consume_pending_auth_state(const std::filesystem::path& account_dir,
                                const db::DbPool& business, secrets::CredentialStore& store);

// Leaves a sign-in for an account that is not mounted: the token (member "token") goes
// to the credential store and the rest to "auth_state.json" in the account's folder,
// two-space indented, readable by the user only (0600), replaced atomically. The id
// must be a safe folder name.
std::expected<void, std::string> write_pending_auth_state(const std::filesystem::path& data_dir,
                                                          std::string_view account_id,
                                                          boost::json::object state,
                                                          secrets::CredentialStore& store);

}  // namespace nolva::boot::setup
