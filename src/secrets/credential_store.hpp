#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace nolva::secrets {

// The service name under which every secret of the application is filed.
inline constexpr std::string_view kCredentialService = "com.nolvaai.agent";

// The file of the file store, inside the data directory.
inline constexpr std::string_view kCredentialFile = "credentials.json";

// A key-ring of secrets, addressed by an account name within kCredentialService
// (for example "model:<instance id>", "gateway:<account id>", "browser_bridge_token").
// Implementations are thread-safe. Failures to reach the backing store throw
// CredentialError; a missing entry is nullopt, not an error.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get(std::string_view account) = 0;
  virtual void set(std::string_view account, std::string_view secret) = 0;
  virtual void remove(std::string_view account) = 0;
};

// The key-ring or the credential file failed or did not answer in time (the
// configuration kind: the secret store is part of the machine's set-up).
class CredentialError : public Error {
 public:
  explicit CredentialError(std::string message)
      : Error(ErrorKind::Configuration, std::move(message)) {}
};

// The Secret Service when a session bus and a keyring answer; otherwise a file
// store "<data_dir>/credentials.json" readable only by the user (mode 0600).
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir);

// The Secret Service (items with the attributes service = kCredentialService and
// account = <name>), or nullptr when DBUS_SESSION_BUS_ADDRESS is unset or empty, or the
// bus or keyring does not store, read back and delete a probe entry within `probe_bound`.
// Every later call is bounded by `call_bound`, long enough for a person to answer an
// unlock prompt, and throws CredentialError when it runs out.
std::shared_ptr<CredentialStore> secret_service_store(
    std::chrono::milliseconds probe_bound = std::chrono::seconds(5),
    std::chrono::milliseconds call_bound = std::chrono::seconds(30));

// The file store alone: a JSON object of account -> secret in "<data_dir>/credentials.json",
// replaced atomically with mode 0600 on every change and re-read on every call, so
// that several stores on one file (or several processes) never lose each other's
// entries. A file others may read or write is narrowed back to 0600 (and logged); a file
// owned by another user or reached through a symbolic link is refused (CredentialError);
// a file that does not parse is moved aside as "credentials.json.corrupt-<ms>" (and
// logged), and the store starts empty.
std::shared_ptr<CredentialStore> file_credential_store(const std::filesystem::path& data_dir);

// A store that keeps secrets in memory only (tests, and a last resort).
std::shared_ptr<CredentialStore> memory_credential_store();

// The store the process uses; set once during start-up. Before that it is a memory store.
// Both are thread-safe; setting nullptr puts a fresh memory store in place.
std::shared_ptr<CredentialStore> default_credential_store();
void set_default_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace nolva::secrets
