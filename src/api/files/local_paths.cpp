#include "api/files/local_paths.hpp"

#include "storage/scoped_store.hpp"

namespace nolva::api::files {

namespace fs = std::filesystem;

bool is_within(const fs::path& path, const fs::path& root) {
  return storage::scoped_store::is_inside(path, root);
}

void PickedPaths::add(const std::string& account_id, const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(mu_);
  if (account_ != account_id) {
    paths_.clear();
    account_ = account_id;
  }
  paths_.insert(std::move(canonical));
}

void PickedPaths::switch_account(const std::string& account_id) {
  std::lock_guard lock(mu_);
  if (account_ == account_id) return;
  paths_.clear();
  account_ = account_id;
}

bool PickedPaths::contains(const std::string& account_id, const fs::path& canonical) const {
  std::lock_guard lock(mu_);
  return account_ == account_id && paths_.contains(canonical);
}

PickedPaths& picked_paths() {
  static PickedPaths set;
  return set;
}

PickedPaths& registered_paths() {
  static PickedPaths set;
  return set;
}

std::vector<fs::path> served_roots(const ApiState& state) {
  std::vector<fs::path> roots;
  std::optional<AccountHandles> account;
  if (state.account) account = state.account();
  if (!account) return roots;
  for (const auto& dir : {fs::path(account->data_dir), fs::path(account->data_dir) / "rag_vault"}) {
    std::error_code ec;
    auto canonical = fs::canonical(dir, ec);
    if (!ec) roots.push_back(std::move(canonical));
  }
  return roots;
}

bool is_allowed(const ApiState& state, const fs::path& canonical) {
  for (const auto& root : served_roots(state))
    if (is_within(canonical, root)) return true;
  return registered_paths().contains(state.auth_view().account_id, canonical);
}

bool may_take_in(const std::string& account_id, const fs::path& data_dir, const fs::path& path) {
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& dir : {data_dir, data_dir / "rag_vault"}) {
    const auto root = fs::canonical(dir, ec);
    if (!ec && is_within(canonical, root)) return true;
  }
  return registered_paths().contains(account_id, canonical) ||
         picked_paths().contains(account_id, canonical);
}

}  // namespace nolva::api::files
