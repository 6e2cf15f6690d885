#include "auth/account_index.hpp"

#include <algorithm>
#include <system_error>

#include "log/logging.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace nolva::auth::account_index {

namespace fs = std::filesystem;

fs::path index_path(const fs::path& data_dir) { return data_dir / "accounts" / "index.json"; }

Index Index::load(const fs::path& data_dir) {
  const fs::path path = index_path(data_dir);
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::system_error&) {
    return {};
  }
  auto parsed = util::json::read_json<Index>(text);
  if (!parsed) {
    logging::get("auth::account_index")
        ->warn("index.json malformed, falling back to empty index path={} error={}", path.string(),
               parsed.error().text());
    return {};
  }
  return std::move(*parsed);
}

std::string to_file_text(const Index& index) {
  return util::json::dump_pretty(*util::json::write(index));
}

boost::json::object entry_json(const AccountEntry& entry) {
  return util::json::write(entry)->as_object();
}

std::expected<void, std::string> Index::save(const fs::path& data_dir) const {
  try {
    fs::create_directories(data_dir / "accounts");
    // The index carries sign-in contacts: readable by the user only.
    util::write_file_atomic(index_path(data_dir), to_file_text(*this), 0600);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool Index::upsert(AccountEntry entry) {
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const AccountEntry& e) { return e.id == entry.id; });
  if (it == accounts.end()) {
    accounts.push_back(std::move(entry));
    return true;
  }
  it->contact = std::move(entry.contact);
  it->display_name = std::move(entry.display_name);
  it->account_type = std::move(entry.account_type);
  it->avatar_url = std::move(entry.avatar_url);
  it->last_login_ms = std::max(it->last_login_ms, entry.last_login_ms);
  return false;
}

std::expected<void, std::string> Index::set_active(std::string_view id) {
  if (!is_safe_account_id(id) || find(id) == nullptr) {
    return std::unexpected("account '" + std::string(id) + "' not in index");
  }
  active_id = std::string(id);
  return {};
}

const AccountEntry* Index::find(std::string_view id) const {
  for (const auto& e : accounts) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool is_safe_account_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id == kInitDir) return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<fs::path, std::string> account_dir(const fs::path& data_dir, std::string_view id) {
  if (!is_safe_account_id(id)) {
    return std::unexpected("invalid account id '" + std::string(id) + "'");
  }
  return data_dir / "accounts" / fs::path(std::string(id));
}

}  // namespace nolva::auth::account_index
