#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

// The sections that locate the user's files and name the platform's endpoints.
// Path defaults are computed from the user's directories each time a default
// record is made (see dirs.hpp).
namespace nolva::config {

std::string default_data_directory();     // "<local data dir>/nolvaai-agent"
std::string default_agents_directory();   // "<local data dir>/nolvaai-agent/agents"
std::string default_presets_directory();  // "<home>/.nolvaai/presets"

inline constexpr std::string_view kDefaultApiBase = "https://www.nolvaai.com/api/v1";
inline constexpr std::string_view kDefaultWsUrl = "wss://www.nolvaai.com/api/v1/ws";
inline constexpr std::string_view kDefaultPortalBase = "https://www.nolvaai.com";
inline constexpr std::string_view kDefaultGatewayBase = "https://token.nolvaai.com";

struct GeneralConfig {
  std::string language = "zh-CN";
  std::string theme = "system";
  std::string data_directory = default_data_directory();

  bool operator==(const GeneralConfig&) const = default;
  static constexpr std::string_view kRecordName = "GeneralConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&GeneralConfig::language>("language"),
                      field<&GeneralConfig::theme>("theme"),
                      field<&GeneralConfig::data_directory>("data_directory")};
  }
};

struct AdvancedConfig {
  std::optional<std::string> http_proxy;
  std::string log_level = "info";
  std::uint32_t max_concurrent_tools = 5;
  std::uint64_t request_timeout_secs = 120;

  bool operator==(const AdvancedConfig&) const = default;
  static constexpr std::string_view kRecordName = "AdvancedConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&AdvancedConfig::http_proxy>("http_proxy"),
                      field<&AdvancedConfig::log_level>("log_level"),
                      field<&AdvancedConfig::max_concurrent_tools>("max_concurrent_tools"),
                      field<&AdvancedConfig::request_timeout_secs>("request_timeout_secs")};
  }
};

struct AgentsConfig {
  // May be empty; the order is the order in which definitions are looked up.
  std::vector<std::string> user_dirs{default_agents_directory()};

  bool operator==(const AgentsConfig&) const = default;
  static constexpr std::string_view kRecordName = "AgentsConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&AgentsConfig::user_dirs>("user_dirs")};
  }
};

struct PlatformConfig {
  std::string api_base{kDefaultApiBase};
  std::string ws_url{kDefaultWsUrl};
  std::string portal_base{kDefaultPortalBase};
  std::string gateway_base{kDefaultGatewayBase};
  std::string presets_dir = default_presets_directory();
  std::optional<std::uint64_t> poll_interval_secs;

  bool operator==(const PlatformConfig&) const = default;
  static constexpr std::string_view kRecordName = "PlatformConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{
        field<&PlatformConfig::api_base>("api_base"),
        field<&PlatformConfig::ws_url>("ws_url"),
        field<&PlatformConfig::portal_base>("portal_base"),
        field<&PlatformConfig::gateway_base>("gateway_base"),
        field<&PlatformConfig::presets_dir>("presets_dir"),
        field<&PlatformConfig::poll_interval_secs>("poll_interval_secs").omit_when_absent()};
  }
};

}  // namespace nolva::config
