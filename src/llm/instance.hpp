#pragma once

// Model roles, configured model instances and their health, and the chain of instances that
// serves a role.

#include <array>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/models.hpp"
#include "llm/registry/thinking_style.hpp"

namespace nolva::llm::instance {

using TimePoint = std::chrono::system_clock::time_point;

enum class ModelRole : std::uint8_t { Chat, Analysis, Assist, Vision, KnowledgeAnalysis };

inline constexpr std::array<ModelRole, 5> kAllRoles = {ModelRole::Chat, ModelRole::Analysis,
                                                       ModelRole::Assist, ModelRole::Vision,
                                                       ModelRole::KnowledgeAnalysis};
// The text forms, in variant order (for readers that take the table itself).
inline constexpr std::array<std::string_view, 5> kRoleTexts = {"chat", "analysis", "assist",
                                                               "vision", "knowledgeanalysis"};

// A role has three spellings, each with its one writer and reader here:
// - the text form, as JSON records carry it: "chat", "analysis", "assist", "vision",
//   "knowledgeanalysis";
// - the debug form, as logs and call records show it: "Chat", ..., "KnowledgeAnalysis";
// - the settings key, as "models.toml" and the model routes name it: "chat", ...,
//   "knowledge_analysis".
// Every reader is exact and case-sensitive; the forms are not interchangeable.
std::string_view to_text(ModelRole role);
std::optional<ModelRole> role_from_text(std::string_view text);
std::string_view debug_name(ModelRole role);
std::optional<ModelRole> role_from_debug_name(std::string_view name);
std::string_view settings_key(ModelRole role);
std::optional<ModelRole> role_from_settings_key(std::string_view key);

// The role's entry in the role settings.
config::RoleAssignmentConfig& role_settings(config::ModelRolesConfig& roles, ModelRole role);
const config::RoleAssignmentConfig& role_settings(const config::ModelRolesConfig& roles,
                                                  ModelRole role);
// Exactly one of the five text forms, case-sensitive: as a JSON string, or an object with that
// single key and a null value. The error is the strict reader's text.
std::expected<ModelRole, std::string> role_from_json(const boost::json::value& v);

// Whether an instance talks to its provider directly or through the platform model gateway.
using config::ModelSource;

struct StatusAvailable {
  bool operator==(const StatusAvailable&) const = default;
};
struct StatusQuotaExhausted {
  bool operator==(const StatusQuotaExhausted&) const = default;
};
struct StatusRateLimited {
  TimePoint retry_after;
  bool operator==(const StatusRateLimited&) const = default;
};
struct StatusNetworkError {
  std::string last_error;
  bool operator==(const StatusNetworkError&) const = default;
};
struct StatusDisabled {
  bool operator==(const StatusDisabled&) const = default;
};
using ModelStatus = std::variant<StatusAvailable, StatusQuotaExhausted, StatusRateLimited,
                                 StatusNetworkError, StatusDisabled>;

// "Available", "RateLimited { retry_after: ... }", "NetworkError { last_error: \"...\" }", ...
std::string debug_text(const ModelStatus& status);

// Invariant: an instance whose `enabled` is false has the status Disabled, whatever is
// reported about it, until the settings enable it.
struct ModelInstance {
  std::string id;
  std::string model_id;
  std::string api_base;
  std::string api_key;  // never logged
  std::string provider;
  ModelStatus status = StatusAvailable{};
  std::optional<std::uint32_t> capabilities;
  std::uint64_t success_count = 0;
  std::uint64_t error_count = 0;
  std::optional<TimePoint> last_success_at;
  std::optional<TimePoint> last_error_at;
  bool enabled = true;
  ModelSource source = ModelSource::Direct;
  std::optional<registry::ThinkingStyle> thinking_style;
};

// How long an instance that failed with a network error is left alone.
inline constexpr std::chrono::seconds kNetworkErrorCooldown{30};

// Whether `instance` may be used at `now`: Available always; RateLimited once `now` reaches
// retry_after; NetworkError without an error time, or more than 30 s after it; never
// QuotaExhausted or Disabled.
bool is_available(const ModelInstance& instance, TimePoint now);

struct RoleAssignment {
  std::string primary;
  std::vector<std::string> fallbacks;
  std::string active;          // tried first; every writer sets it to `primary`
  bool is_overridden = false;  // when true, `primary` is tried after `active`
  ModelRole role = ModelRole::Chat;
  bool operator==(const RoleAssignment&) const = default;
};

}  // namespace nolva::llm::instance
