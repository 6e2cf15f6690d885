#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::auth {

// The service name under which every secret of the application is filed.
inline constexpr std::string_view kCredentialService = "com.nolvaai.agent";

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

class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Secret Service when a session bus and a keyring answer; otherwise a file
// store "<data_dir>/credentials.json" readable only by the user (mode 0600).
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir);

// A store that keeps secrets in memory only (tests, and a last resort).
std::shared_ptr<CredentialStore> memory_credential_store();

// The store the process uses; set once during start-up. Before that it is a memory store.
std::shared_ptr<CredentialStore> default_credential_store();
void set_default_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace nolva::auth
