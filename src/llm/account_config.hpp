#pragma once

// The account's model settings file "models.toml": configured instances, the chain of each
// role and the platform gateway. Secrets (instance keys, the gateway key) live in the
// credential store; the file holds them empty.
//
// load and save block (file and credential-store I/O): run them on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "secrets/credential_store.hpp"
#include "config/models.hpp"
#include "util/json_record.hpp"

namespace nolva::llm::account_config {

inline constexpr std::string_view kFileName = "models.toml";

struct AccountModelsConfig {
  std::vector<config::ModelInstanceConfig> instances;
  config::ModelRolesConfig roles;
  config::GatewayConfig gateway;

  bool operator==(const AccountModelsConfig&) const = default;
  static constexpr std::string_view kRecordName = "AccountModelsConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using M = AccountModelsConfig;
    return std::tuple{field<&M::instances>("instances"), field<&M::roles>("roles"),
                      field<&M::gateway>("gateway")};
  }

  // Never fails: a missing file gives the defaults silently, an unreadable or broken one the
  // defaults and a warning (the whole file is discarded, never half read). Keys the file holds
  // empty are taken from the credential store.
  static AccountModelsConfig load(const std::filesystem::path& account_dir,
                                  secrets::CredentialStore& secrets);
  // Keys go to the credential store first (a failure writes nothing), then the file is
  // replaced atomically with the keys empty. The error is the failing step's text.
  std::expected<void, std::string> save(const std::filesystem::path& account_dir,
                                        secrets::CredentialStore& secrets) const;
};

// Credential entries, distinct per account (the account directory's name) and instance.
std::string instance_key_entry(const std::filesystem::path& account_dir,
                               std::string_view instance_id);
std::string gateway_key_entry(const std::filesystem::path& account_dir);

}  // namespace nolva::llm::account_config
