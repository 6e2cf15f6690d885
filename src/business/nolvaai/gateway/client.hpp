#pragma once

// The desktop's client of the platform's model gateway: the gateway key, the model list,
// the catalogue and price list, and the account's gateway model instances.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/models.hpp"
#include "error/app_error.hpp"
#include "platform/http.hpp"
#include "util/json_record.hpp"

namespace nolva::business::nolvaai::gateway {

inline constexpr std::string_view kLogTarget = "nolvaai::gateway";
inline constexpr std::string_view kCatalogFile = "gateway_catalog.json";
inline constexpr std::chrono::seconds kGatewayTimeout{15};

// Surrounding white space (Unicode's) trimmed.
std::string trim_spaces(std::string_view text);
// Surrounding white space trimmed, then every trailing "/" removed.
std::string normalize_base(std::string_view base);

struct GatewayModel {
  std::string id;
  std::string kind;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> capabilities_bits;

  static constexpr std::string_view kRecordName = "GatewayModel";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = GatewayModel;
    return std::tuple{field<&R::id>("id").required(), field<&R::kind>("kind"),
                      field<&R::context_window>("context_window"),
                      field<&R::max_output_tokens>("max_output_tokens"),
                      field<&R::capabilities_bits>("capabilities_bits")};
  }
};

struct ModelsListResp {
  std::vector<GatewayModel> data;
  static constexpr std::string_view kRecordName = "ModelsListResp";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ModelsListResp::data>("data")};
  }
};

struct CreateApiKeyResp {
  std::string plaintext_key;
  static constexpr std::string_view kRecordName = "CreateApiKeyResp";
  static constexpr auto record_fields() {
    return std::tuple{
        util::json::field<&CreateApiKeyResp::plaintext_key>("plaintext_key").required()};
  }
};

// The error of a gateway read: the gateway refused the key (401/403, with its body), or
// anything else.
struct DiscoverError {
  enum class Kind : std::uint8_t { Rejected, App };
  Kind kind = Kind::App;
  std::string body;             // Rejected
  std::optional<AppError> app;  // App

  static DiscoverError rejected(std::string body) { return {Kind::Rejected, std::move(body), {}}; }
  static DiscoverError from(AppError e) { return {Kind::App, {}, std::move(e)}; }
  AppError into_app_error() &&;
};

// The parts of an account's model settings (models.toml) that the gateway owns. The
// settings file itself belongs to the provider layer's settings store, reached through
// ModelSettingsIo.
struct AccountModelSettings {
  std::vector<config::ModelInstanceConfig> instances;
  config::GatewayConfig gateway;
};

using SettingsChange = std::function<void(AccountModelSettings&)>;

struct ModelSettingsIo {
  // Never fails: a missing or unreadable file gives the defaults.
  std::function<AccountModelSettings(const std::filesystem::path& dir)> load;
  // Reads the settings, lets `change` edit the gateway's part and saves them, as one step
  // under the settings lock, so that what others changed meanwhile survives; a saved change
  // is put in effect. An error text on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path& dir,
                                                 const SettingsChange& change)>
      update;
  // Lays the cached catalogue over the model catalogue in use; may be empty.
  std::function<void(const std::filesystem::path& dir)> overlay_catalog;
};

// Mints a gateway key: POST "/my/api-keys" on the platform with the account's session.
// Each call creates one more key on the platform.
boost::asio::awaitable<std::string> mint_gateway_key(
    const platform::http::PlatformHttpClient& http);

// GET {base}/v1/models with the key.
boost::asio::awaitable<std::expected<std::vector<GatewayModel>, DiscoverError>> discover_models(
    std::string base, std::string key);

// GET {base}{path}: the reply's `data` entries; none when the endpoint does not exist.
boost::asio::awaitable<std::expected<std::optional<boost::json::array>, DiscoverError>>
fetch_gateway_list(std::string base, std::string key, std::string path);

// Brings the gateway section and the instances of mode "gateway" in line with the
// gateway's models; returns the number of gateway instances afterwards.
std::size_t reconcile_gateway_instances(AccountModelSettings& settings,
                                        const std::vector<GatewayModel>& models,
                                        std::string_view base, std::string_view key);

// Replaces "gateway_catalog.json" atomically (temporary sibling, then rename).
std::expected<void, std::string> save_gateway_catalog(const std::filesystem::path& dir,
                                                      std::string_view base,
                                                      const boost::json::array& models,
                                                      const boost::json::array& pricing);

// The catalogue file's JSON, or none when it is missing, unreadable or not JSON.
std::optional<boost::json::value> load_gateway_catalog(const std::filesystem::path& dir);

// Receives the catalogue entries to lay over the built-in model catalogue (the model
// router builds its effective registry from them and swaps it in).
using CatalogSink = std::function<void(const boost::json::array& entries)>;

// Hands a non-empty cached catalogue to the sink; false when there is none.
bool apply_catalog_overlay(const CatalogSink& sink, const std::filesystem::path& dir);

}  // namespace nolva::business::nolvaai::gateway
