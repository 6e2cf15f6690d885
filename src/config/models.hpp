#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

// Model instances, how they are reached, and which instances serve each role.
// These records also make up the per-account models file.
namespace nolva::config {

enum class ModelSource : std::uint8_t { Direct, Gateway };

std::string_view to_string(ModelSource s);

// "direct" or "gateway"; also the one-key map forms (see read_unit_variant).
struct ModelSourceCodec {
  static constexpr std::array<std::string_view, 2> kNames = {"direct", "gateway"};
  static void read(const boost::json::value& v, ModelSource& out, util::json::Reader& r) {
    out = static_cast<ModelSource>(util::json::read_unit_variant(v, kNames, r));
  }
  static boost::json::value write(ModelSource s, util::json::Writer&) {
    return boost::json::value(kNames[static_cast<std::size_t>(s)]);
  }
};

// Bits of ModelInstanceConfig::capabilities.
inline constexpr std::uint32_t kCapabilityText = 1;
inline constexpr std::uint32_t kCapabilityVision = 2;
inline constexpr std::uint32_t kCapabilityEmbedding = 4;
inline constexpr std::uint32_t kCapabilityFunctionCalling = 8;

struct ModelInstanceConfig {
  std::string id;
  std::string name;
  std::string provider;
  std::string model_id;
  std::optional<std::string> api_base;
  // A secret: kept in the credential store, written to files as empty text.
  std::string api_key;
  bool enabled = false;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<std::uint32_t> rpm;
  std::optional<std::uint32_t> capabilities;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  ModelSource mode = ModelSource::Direct;
  std::optional<std::string> thinking_style;

  bool operator==(const ModelInstanceConfig&) const = default;
  static constexpr std::string_view kRecordName = "ModelInstanceConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using M = ModelInstanceConfig;
    return std::tuple{field<&M::id>("id"),
                      field<&M::name>("name"),
                      field<&M::provider>("provider"),
                      field<&M::model_id>("model_id"),
                      field<&M::api_base>("api_base"),
                      field<&M::api_key>("api_key"),
                      field<&M::enabled>("enabled"),
                      field<&M::max_concurrent>("max_concurrent").omit_when_absent(),
                      field<&M::rpm>("rpm").omit_when_absent(),
                      field<&M::capabilities>("capabilities").omit_when_absent(),
                      field<&M::context_window>("context_window").omit_when_absent(),
                      field<&M::max_output_tokens>("max_output_tokens").omit_when_absent(),
                      field<&M::mode, ModelSourceCodec>("mode"),
                      field<&M::thinking_style>("thinking_style").omit_when_absent()};
  }
};

// The model gateway of an account (per-account models file only).
struct GatewayConfig {
  bool enabled = false;
  std::string gateway_url;
  // A secret, like ModelInstanceConfig::api_key.
  std::string gateway_api_key;

  bool operator==(const GatewayConfig&) const = default;
  static constexpr std::string_view kRecordName = "GatewayConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&GatewayConfig::enabled>("enabled"),
                      field<&GatewayConfig::gateway_url>("gateway_url"),
                      field<&GatewayConfig::gateway_api_key>("gateway_api_key")};
  }
};

struct RoleAssignmentConfig {
  std::string primary;
  std::vector<std::string> fallbacks;

  // No instance of its own: the router applies its rules for unassigned roles.
  bool empty() const { return primary.empty() && fallbacks.empty(); }
  bool operator==(const RoleAssignmentConfig&) const = default;
  static constexpr std::string_view kRecordName = "RoleAssignmentConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&RoleAssignmentConfig::primary>("primary"),
                      field<&RoleAssignmentConfig::fallbacks>("fallbacks")};
  }
};

struct ModelRolesConfig {
  RoleAssignmentConfig chat;
  RoleAssignmentConfig analysis;
  RoleAssignmentConfig assist;
  RoleAssignmentConfig vision;
  RoleAssignmentConfig knowledge_analysis;

  bool operator==(const ModelRolesConfig&) const = default;
  static constexpr std::string_view kRecordName = "ModelRolesConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using M = ModelRolesConfig;
    return std::tuple{field<&M::chat>("chat"), field<&M::analysis>("analysis"),
                      field<&M::assist>("assist"), field<&M::vision>("vision"),
                      field<&M::knowledge_analysis>("knowledge_analysis")};
  }
};

struct ModelsConfig {
  float default_temperature = 0.7f;
  std::uint32_t default_max_tokens = 4096;
  bool auto_fallback = true;
  std::vector<ModelInstanceConfig> instances;
  ModelRolesConfig roles;

  bool operator==(const ModelsConfig&) const = default;
  static constexpr std::string_view kRecordName = "ModelsConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using M = ModelsConfig;
    return std::tuple{field<&M::default_temperature>("default_temperature"),
                      field<&M::default_max_tokens>("default_max_tokens"),
                      field<&M::auto_fallback>("auto_fallback"), field<&M::instances>("instances"),
                      field<&M::roles>("roles")};
  }
};

}  // namespace nolva::config
