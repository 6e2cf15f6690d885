#pragma once

// The account operations the sign-in routes and the account commands use, without
// reaching into the composition root: listing and choosing accounts, switching the
// running process to another account, and signing out of the mounted one. The
// composition root implements it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::secrets {
class CredentialStore;
}

namespace nolva::account {

class AccountSession {
 public:
  virtual ~AccountSession() = default;

  // The configured data directory.
  virtual std::filesystem::path data_directory() const = 0;
  // The store holding session tokens and keys.
  virtual std::shared_ptr<secrets::CredentialStore> credentials() const = 0;
  // The id of the mounted account, or nullopt while none is mounted.
  virtual std::optional<std::string> mounted_account_id() const = 0;

  // {"active_id": …, "accounts": […]} as the account index holds them.
  virtual boost::json::object list_accounts() const = 0;
  // The index's active id, or "_init".
  virtual std::string active_account_id() const = 0;
  // Records `id` as the account of the next start; the running account stays.
  virtual std::expected<void, std::string> set_active_account(std::string_view id) = 0;

  // Switches the running process to `account_id`: the old account's services and runs
  // stop before the new account's start. The error text when it fails.
  virtual boost::asio::awaitable<std::expected<void, std::string>> mount(
      std::string account_id) = 0;
  // Takes the mounted account down and leaves the process signed out.
  virtual boost::asio::awaitable<void> unmount() = 0;
};

}  // namespace nolva::account
