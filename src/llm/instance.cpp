#include "llm/instance.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "llm/json_read.hpp"

namespace nolva::llm::instance {

namespace json = boost::json;

std::string_view to_text(ModelRole role) {
  switch (role) {
    case ModelRole::Chat:
      return "chat";
    case ModelRole::Analysis:
      return "analysis";
    case ModelRole::Assist:
      return "assist";
    case ModelRole::Vision:
      return "vision";
    case ModelRole::KnowledgeAnalysis:
      return "knowledgeanalysis";
  }
  return "chat";
}

std::string_view debug_name(ModelRole role) {
  switch (role) {
    case ModelRole::Chat:
      return "Chat";
    case ModelRole::Analysis:
      return "Analysis";
    case ModelRole::Assist:
      return "Assist";
    case ModelRole::Vision:
      return "Vision";
    case ModelRole::KnowledgeAnalysis:
      return "KnowledgeAnalysis";
  }
  return "Chat";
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
  for (const auto role : kAllRoles) {
    if (to_text(role) == name) return role;
  }
  return std::unexpected(
      detail::unknown_variant(name, {"chat", "analysis", "assist", "vision", "knowledgeanalysis"}));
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
