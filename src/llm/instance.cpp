#include "llm/instance.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "llm/json_read.hpp"
#include "util/json_record.hpp"

namespace nolva::llm::instance {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 5> kDebugNames = {"Chat", "Analysis", "Assist", "Vision",
                                                         "KnowledgeAnalysis"};
constexpr std::array<std::string_view, 5> kSettingsKeys = {"chat", "analysis", "assist", "vision",
                                                           "knowledge_analysis"};

std::string_view name_in(const std::array<std::string_view, 5>& names, ModelRole role) {
  return names[static_cast<std::size_t>(role)];
}

std::optional<ModelRole> role_in(const std::array<std::string_view, 5>& names,
                                 std::string_view name) {
  for (const ModelRole role : kAllRoles) {
    if (name_in(names, role) == name) return role;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(ModelRole role) { return name_in(kRoleTexts, role); }
std::optional<ModelRole> role_from_text(std::string_view text) { return role_in(kRoleTexts, text); }
std::string_view debug_name(ModelRole role) { return name_in(kDebugNames, role); }
std::optional<ModelRole> role_from_debug_name(std::string_view name) {
  return role_in(kDebugNames, name);
}
std::string_view settings_key(ModelRole role) { return name_in(kSettingsKeys, role); }
std::optional<ModelRole> role_from_settings_key(std::string_view key) {
  return role_in(kSettingsKeys, key);
}

config::RoleAssignmentConfig& role_settings(config::ModelRolesConfig& roles, ModelRole role) {
  switch (role) {
    case ModelRole::Chat:
      return roles.chat;
    case ModelRole::Analysis:
      return roles.analysis;
    case ModelRole::Assist:
      return roles.assist;
    case ModelRole::Vision:
      return roles.vision;
    case ModelRole::KnowledgeAnalysis:
      break;
  }
  return roles.knowledge_analysis;
}

const config::RoleAssignmentConfig& role_settings(const config::ModelRolesConfig& roles,
                                                  ModelRole role) {
  return role_settings(const_cast<config::ModelRolesConfig&>(roles), role);
}

std::expected<ModelRole, std::string> role_from_json(const json::value& v) {
  std::string_view name;
  if (const auto* s = v.if_string()) {
    name = *s;
  } else if (const auto* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
    name = o->begin()->key();
  } else {
    return std::unexpected(detail::invalid_type(v, "enum ModelRole"));
  }
  if (const auto role = role_from_text(name)) return *role;
  return std::unexpected(
      fmt::format("unknown variant `{}`, {}", name, util::json::one_of(kRoleTexts, "")));
}

std::string debug_text(const ModelStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StatusAvailable>) return "Available";
        if constexpr (std::is_same_v<S, StatusQuotaExhausted>) return "QuotaExhausted";
        if constexpr (std::is_same_v<S, StatusDisabled>) return "Disabled";
        if constexpr (std::is_same_v<S, StatusRateLimited>) {
          return fmt::format("RateLimited {{ retry_after: {:%FT%TZ} }}",
                             std::chrono::floor<std::chrono::milliseconds>(s.retry_after));
        }
        if constexpr (std::is_same_v<S, StatusNetworkError>) {
          return fmt::format("NetworkError {{ last_error: {} }}",
                             json::serialize(json::string(s.last_error)));
        }
      },
      status);
}

bool is_available(const ModelInstance& instance, TimePoint now) {
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StatusAvailable>) return true;
        if constexpr (std::is_same_v<S, StatusRateLimited>) return now >= s.retry_after;
        if constexpr (std::is_same_v<S, StatusNetworkError>) {
          return !instance.last_error_at || now - *instance.last_error_at > kNetworkErrorCooldown;
        }
        return false;
      },
      instance.status);
}

}  // namespace nolva::llm::instance
