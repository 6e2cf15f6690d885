#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

// The browser bridge section and its two sub-records (the built-in browser and
// the browser vault).
namespace nolva::config {

struct ManagedBrowserConfig {
  std::string executable;  // empty: the built-in browser finds one itself
  std::uint32_t idle_minutes = 10;
  bool show_window = false;
  std::uint32_t viewport_width = 1280;
  std::uint32_t viewport_zoom = 125;

  bool operator==(const ManagedBrowserConfig&) const = default;
  static constexpr std::string_view kRecordName = "ManagedBrowserConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using M = ManagedBrowserConfig;
    return std::tuple{field<&M::executable>("executable"), field<&M::idle_minutes>("idle_minutes"),
                      field<&M::show_window>("show_window"),
                      field<&M::viewport_width>("viewport_width"),
                      field<&M::viewport_zoom>("viewport_zoom")};
  }
};

// Retention periods are days; 0 keeps files of that kind regardless of age.
struct BrowserVaultConfig {
  std::string custom_root;   // empty: the default location
  double max_size_gb = 5.0;  // 0 or less: no size cap
  std::uint32_t retention_days_snapshots = 30;
  std::uint32_t retention_days_pipeline_runs_success = 7;
  std::uint32_t retention_days_pipeline_runs_failure = 30;
  std::uint32_t retention_days_downloads = 90;
  std::uint32_t retention_days_chat_images = 365;
  std::uint32_t retention_days_product_images = 365;
  std::uint32_t retention_days_qrcodes = 7;
  std::uint32_t retention_days_misc = 30;
  std::uint32_t cleanup_interval_hours = 24;  // 0 counts as 1

  bool operator==(const BrowserVaultConfig&) const = default;
  static constexpr std::string_view kRecordName = "BrowserVaultConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using V = BrowserVaultConfig;
    return std::tuple{
        field<&V::custom_root>("custom_root"),
        field<&V::max_size_gb>("max_size_gb"),
        field<&V::retention_days_snapshots>("retention_days_snapshots"),
        field<&V::retention_days_pipeline_runs_success>("retention_days_pipeline_runs_success"),
        field<&V::retention_days_pipeline_runs_failure>("retention_days_pipeline_runs_failure"),
        field<&V::retention_days_downloads>("retention_days_downloads"),
        field<&V::retention_days_chat_images>("retention_days_chat_images"),
        field<&V::retention_days_product_images>("retention_days_product_images"),
        field<&V::retention_days_qrcodes>("retention_days_qrcodes"),
        field<&V::retention_days_misc>("retention_days_misc"),
        field<&V::cleanup_interval_hours>("cleanup_interval_hours")};
  }
};

// A browser client that has joined the bridge before. Times are Unix ms.
struct KnownClient {
  std::string instance_id;
  std::string profile_label;
  std::string user_agent;
  std::string version;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;

  bool operator==(const KnownClient&) const = default;
  static constexpr std::string_view kRecordName = "KnownClient";
  static constexpr auto record_fields() {
    using util::json::field;
    using K = KnownClient;
    return std::tuple{field<&K::instance_id>("instance_id").required(),
                      field<&K::profile_label>("profile_label").required(),
                      field<&K::user_agent>("user_agent"),
                      field<&K::version>("version"),
                      field<&K::first_seen>("first_seen"),
                      field<&K::last_seen>("last_seen")};
  }
};

struct BrowserBridgeConfig {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 7321;
  // A secret: kept in the credential store and never written to the file.
  std::string token;
  bool allow_lan = false;
  std::vector<KnownClient> known_clients;
  std::uint64_t known_clients_max = 32;     // 0 stands for 32
  std::uint64_t html_cache_capacity = 500;  // 0 stands for 2000
  BrowserVaultConfig vault;
  ManagedBrowserConfig managed;

  bool operator==(const BrowserBridgeConfig&) const = default;
  static constexpr std::string_view kRecordName = "BrowserBridgeConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using util::json::Usize;
    using B = BrowserBridgeConfig;
    return std::tuple{field<&B::bind>("bind"),
                      field<&B::port>("port"),
                      field<&B::token>("token").not_in_toml(),
                      field<&B::allow_lan>("allow_lan"),
                      field<&B::known_clients>("known_clients"),
                      field<&B::known_clients_max, Usize>("known_clients_max"),
                      field<&B::html_cache_capacity, Usize>("html_cache_capacity"),
                      field<&B::vault>("vault"),
                      field<&B::managed>("managed")};
  }
};

}  // namespace nolva::config
