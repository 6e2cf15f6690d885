#pragma once

// The local account index: "accounts/index.json" under the data directory lists every
// platform account that signed in on this device and names the one the next start
// mounts. It lives only in the file: each user loads it, changes the copy and saves it
// back. Saves replace the file in one rename, so readers never see half a file; two
// overlapping writers are "last save wins".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::auth::account_index {

// The folder of the signed-out state, beside the account folders.
inline constexpr std::string_view kInitDir = "_init";

struct AccountEntry {
  std::string id;
  std::string contact;
  std::string display_name;
  std::string account_type;
  // Milliseconds since the epoch; 0 when unknown.
  int64_t last_login_ms = 0;
  std::optional<std::string> avatar_url;

  bool operator==(const AccountEntry&) const = default;
  static constexpr std::string_view kRecordName = "AccountEntry";
  // Declaration order is the written order.
  static constexpr auto record_fields() {
    using util::json::field;
    using E = AccountEntry;
    return std::tuple{field<&E::id>("id").required(),
                      field<&E::contact>("contact"),
                      field<&E::display_name>("display_name"),
                      field<&E::account_type>("account_type"),
                      field<&E::last_login_ms>("last_login_ms"),
                      field<&E::avatar_url>("avatar_url").omit_when_absent()};
  }
};

struct Index {
  std::optional<std::string> active_id;
  // In the order the accounts were first added.
  std::vector<AccountEntry> accounts;

  bool operator==(const Index&) const = default;
  static constexpr std::string_view kRecordName = "Index";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&Index::active_id>("active_id"), field<&Index::accounts>("accounts")};
  }

  // The index under `data_dir`. Never fails: a missing or unreadable file gives the
  // empty index silently; a malformed one gives it after a warning, and the file stays
  // as it is until the next save replaces it.
  static Index load(const std::filesystem::path& data_dir);

  // Writes the index to "accounts/index.json" under `data_dir` (creating "accounts"),
  // through a ".tmp" sibling renamed into place. Returns the system error text.
  std::expected<void, std::string> save(const std::filesystem::path& data_dir) const;

  // Adds the entry (true) or refreshes the one with the same id (false): names, type
  // and avatar are replaced, the login time only grows, the position is kept.
  bool upsert(AccountEntry entry);

  // Makes `id` active. Fails with "account '<id>' not in index" (index unchanged) when
  // no entry has exactly that id or when the id is not a safe folder name.
  std::expected<void, std::string> set_active(std::string_view id);

  const AccountEntry* find(std::string_view id) const;
};

// The written form: two-space indent, ": " after keys, no final newline.
std::string to_file_text(const Index& index);

// The compact JSON of one entry, as the account list answers it.
boost::json::object entry_json(const AccountEntry& entry);

// Whether `id` may name a folder under "accounts": one non-empty path component that is
// not "." or "..", holds no '/', '\\' or NUL, and is not the signed-out folder's name.
// Account ids come from the platform and from the front-end; only ids that pass become
// paths.
bool is_safe_account_id(std::string_view id);

// "<data_dir>/accounts/<id>", or an error text naming the id when it is not safe.
std::expected<std::filesystem::path, std::string> account_dir(const std::filesystem::path& data_dir,
                                                              std::string_view id);

// "<data_dir>/accounts/index.json".
std::filesystem::path index_path(const std::filesystem::path& data_dir);

}  // namespace nolva::auth::account_index
