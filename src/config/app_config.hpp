#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "secrets/credential_store.hpp"
#include "config/browser.hpp"
#include "config/general.hpp"
#include "config/models.hpp"
#include "config/runtime.hpp"
#include "util/json_record.hpp"

namespace nolva::config {

// The user configuration: eight sections, always present, in the order of the
// file. A plain value; copies share nothing.
//
// Credentials (each model instance's api_key, the bridge token) are held here
// in clear while the program runs, but live in the credential store: the file
// never carries them (see save()).
struct AppConfig {
  GeneralConfig general;
  ModelsConfig models;
  PlatformConfig platform;
  AdvancedConfig advanced;
  JsRuntimeConfig js_runtime;
  AgentsConfig agents;
  BrowserBridgeConfig browser_bridge;
  TaskFilesConfig task_files;

  bool operator==(const AppConfig&) const = default;
  static constexpr std::string_view kRecordName = "AppConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using A = AppConfig;
    return std::tuple{field<&A::general>("general"),
                      field<&A::models>("models"),
                      field<&A::platform>("platform"),
                      field<&A::advanced>("advanced"),
                      field<&A::js_runtime>("js_runtime"),
                      field<&A::agents>("agents"),
                      field<&A::browser_bridge>("browser_bridge"),
                      field<&A::task_files>("task_files")};
  }

  // Every section at its defaults (path defaults from the current environment).
  static AppConfig make_default() { return AppConfig{}; }

  // Builds the configuration: defaults, then the file (`path` when given, else
  // "<default data dir>/config.toml"; never one in the working directory), then
  // credentials from `store`, then
  // the environment overrides. A missing file is not an error. An unreadable or
  // malformed file is: the text names the failure (for TOML, line and column).
  // A file that failed is remembered, so that the first later save() to it sets
  // it aside instead of overwriting it.
  static std::expected<AppConfig, std::string> load(
      const std::optional<std::filesystem::path>& path, secrets::CredentialStore& store);

  // NOLVAAI_LANGUAGE, _THEME, _DATA_DIR, _PLATFORM_API_BASE, _PLATFORM_WS_URL,
  // _PLATFORM_PORTAL_BASE, _PLATFORM_GATEWAY_BASE, _LOG_LEVEL, _HTTP_PROXY: a
  // variable that is set to valid UTF-8 replaces its member verbatim.
  void apply_env_overrides();

  // Stores the credentials in `store` (an empty one removes its entry) and
  // writes the record, without them, as TOML to `path`, atomically. Saves of
  // the whole process are serialised. If `path` is a file that failed to load,
  // it is first renamed to "<path>.broken-<UTC time>" and kept. On failure the
  // file is left as it was; the text is the writer's, the credential store's or
  // the file system's message.
  std::expected<void, std::string> save(const std::filesystem::path& path,
                                        secrets::CredentialStore& store) const;

  // The file form: TOML text without credentials (api keys as empty text, no
  // token). Fails only for an unsigned 64-bit value above the signed range.
  std::expected<std::string, std::string> to_toml() const;
  // Reads the file form; credentials found in it are kept.
  static std::expected<AppConfig, std::string> from_toml(std::string_view text);

  // The JSON form exchanged with the front-end (credentials included).
  boost::json::value to_json() const;
  static std::expected<AppConfig, util::json::ReadError> from_json(
      const boost::json::value& v, const util::json::DuplicateKeys* dups = nullptr);
};

// Where saves of the running program go: the file the last load() read, or,
// when it found none, the first place it looked (where the next start will look
// first). Before any load, "<default data dir>/config.toml".
std::filesystem::path config_file_path();

// AppConfig::save to config_file_path().
std::expected<void, std::string> save(const AppConfig& config, secrets::CredentialStore& store);

// Credential-store accounts of the secrets the configuration carries.
inline constexpr std::string_view kBridgeTokenAccount = "browser_bridge_token";
std::string model_key_account(std::string_view instance_id);

}  // namespace nolva::config
