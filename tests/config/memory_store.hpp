#pragma once

#include <map>
#include <mutex>
#include <string>

#include "secrets/credential_store.hpp"

namespace nolva::config::testing {

// An in-memory key-ring; `broken` makes every call fail like an unreachable store.
class MemoryStore : public secrets::CredentialStore {
 public:
  std::optional<std::string> get(std::string_view account) override {
    std::lock_guard lock(mu_);
    check();
    auto it = secrets_.find(std::string(account));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    check();
    secrets_[std::string(account)] = std::string(secret);
  }
  void remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    check();
    secrets_.erase(std::string(account));
  }

  bool broken = false;
  std::map<std::string, std::string> secrets_;

 private:
  void check() const {
    if (broken) throw secrets::CredentialError("key-ring unreachable");
  }
  std::mutex mu_;
};

}  // namespace nolva::config::testing
