#include "secrets/credential_store.hpp"

#include <map>
#include <mutex>

#include "log/logging.hpp"

namespace nolva::secrets {

namespace {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view account) override {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(account), std::string(secret));
  }

  void remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

std::mutex default_mu;
std::shared_ptr<CredentialStore> default_store;

}  // namespace

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir) {
  const auto log = logging::get("auth::credential_store");
  if (auto keyring = secret_service_store()) {
    log->info("credentials are kept in the Secret Service");
    return keyring;
  }
  log->info("credentials are kept in {}", (data_dir / kCredentialFile).string());
  return file_credential_store(data_dir);
}

std::shared_ptr<CredentialStore> memory_credential_store() {
  return std::make_shared<MemoryCredentialStore>();
}

std::shared_ptr<CredentialStore> default_credential_store() {
  std::lock_guard lock(default_mu);
  if (!default_store) default_store = memory_credential_store();
  return default_store;
}

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(default_mu);
  default_store = store ? std::move(store) : memory_credential_store();
}

}  // namespace nolva::secrets
