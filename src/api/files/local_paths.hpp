#pragma once

// Which local files the web view may read, and small path helpers shared by the
// file, project and chat-attachment code.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/state.hpp"

namespace nolva::api::files {

// Whether canonical `path` equals `root` or lies below it, compared component by
// component (a sibling "/data2" is not under "/data").
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The files the user picked in a native dialog of the shell, for the account that
// was mounted when they were picked. Only the shell adds; switching the account
// clears the set, so one account never reaches files another account's user picked.
// Canonical paths. Thread-safe.
class PickedPaths {
 public:
  // Adds the canonical form of `path` for `account_id`; a path that cannot be
  // canonicalised is ignored. A different account than the current one clears
  // the set first.
  void add(const std::string& account_id, const std::filesystem::path& path);
  // Clears the set when `account_id` is not the account the set belongs to.
  void switch_account(const std::string& account_id);
  bool contains(const std::string& account_id, const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mu_;
  std::string account_;
  std::set<std::filesystem::path> paths_;
};

// The process-wide set the shell fills.
PickedPaths& picked_paths();

// The registered files (registered through /register) of the current account. Same
// lifetime rule as PickedPaths: cleared when the account changes.
PickedPaths& registered_paths();

// The canonical folders whose files may be served: the account's data directory and
// its vault folder, those that exist. Empty without an account.
std::vector<std::filesystem::path> served_roots(const ApiState& state);

// Whether the canonical `path` may be read: under a served root, or registered for
// the signed-in account.
bool is_allowed(const ApiState& state, const std::filesystem::path& canonical);

// Whether a file the user names may be taken in for `account_id`, whose folder is
// `data_dir`: it lies in the account's folders, or the user registered it or picked it
// in a dialog of the shell for that account. Links are resolved first; a path that does
// not resolve is refused. Blocking (file system).
bool may_take_in(const std::string& account_id, const std::filesystem::path& data_dir,
                 const std::filesystem::path& path);

}  // namespace nolva::api::files
