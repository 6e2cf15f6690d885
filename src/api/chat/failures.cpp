#include "api/chat/failures.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>
#include <vector>

#include "llm/registry/model_definition.hpp"
#include "llm/router.hpp"

namespace nolva::api::chat {

namespace {

namespace inst = llm::instance;

bool has(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool has_cjk(std::string_view s) {
  // Every CJK ideograph and full-width punctuation mark starts with a lead byte of
  // 0xE3..0xE9 in UTF-8.
  return std::ranges::any_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xE3 && b <= 0xE9;
  });
}

constexpr std::string_view kCallFailedPrefix = "模型调用失败: ";

struct Rule {
  std::string_view marker;  // the start of the model error's own text
  std::string_view kind;
  std::string_view text;
};

// The model errors' own texts begin with these words (their display form).
constexpr std::array<Rule, 8> kRules = {{
    {"Invalid API key", "invalid_api_key", "API Key 无效或已失效，请到 设置 → 模型 检查密钥。"},
    {"Quota exhausted", "quota",
     "模型额度已用尽，请到服务商处充值，或在 设置 → 模型 换用其他模型。"},
    {"余额不足", "insufficient_balance", "余额不足，请充值后重试。"},
    {"Rate limited", "rate_limited", "模型请求过于频繁，已被服务商限流，请稍后重试。"},
    {"Network error", "network", "无法连接到模型服务，请检查网络，或到 设置 → 模型 核对接口地址。"},
    {"Invalid response", "invalid_response", "模型返回的内容无法解析，请重试。"},
    {"Model not found", "model_not_found", "模型不存在，请到 设置 → 模型 核对模型名称。"},
    {"Prompt error", "prompt_error", "模型拒绝了本次请求的内容，请调整后重试。"},
}};

// The model error's own text (after the chat's prefix), read by its first words.
std::optional<TurnFailure> by_rule(std::string_view s) {
  for (const auto& rule : kRules) {
    if (s.starts_with(rule.marker))
      return TurnFailure{std::string(rule.kind), std::string(rule.text), {}};
  }
  return std::nullopt;
}

constexpr std::string_view kResting =
    "模型暂时不可用：上次调用失败，正在冷却，稍后会自动重新尝试。";

// No instance may serve the chat now. The router's text names the reason only for a
// preferred instance ("… 不可用:网络错误 — <its last error>"); the router itself knows
// the resting instance's last error, which tells the user why better than "unavailable".
TurnFailure unavailable(std::string_view s, const std::optional<ModelRest>& rest) {
  const auto retry_at = rest ? rest->retry_at_ms : std::nullopt;
  std::string_view cause = rest ? std::string_view(rest->last_error) : std::string_view();
  constexpr std::string_view kLast = "网络错误 — ";
  if (const auto at = s.find(kLast); at != std::string_view::npos)
    cause = s.substr(at + kLast.size());
  if (auto f = by_rule(cause); f && f->kind != "network") {
    f->retry_at_ms = retry_at;
    return *f;
  }
  if (has(s, "限流中")) {
    return {"rate_limited", "模型请求过于频繁，已被服务商限流，请稍后重试。", retry_at};
  }
  if (has(s, "网络错误") || (!cause.empty() && retry_at))
    return {"cooldown", std::string(kResting), retry_at};
  if (has(s, "已禁用") && !has(s, "（")) {
    return {"model_disabled", "当前模型已停用，请到 设置 → 模型 启用或更换模型。", {}};
  }
  if (has(s, "余额不足") && !has(s, "（")) {
    return {"insufficient_balance", "模型余额不足，请充值后重试，或到 设置 → 模型 更换模型。", {}};
  }
  if (retry_at) return {"cooldown", std::string(kResting), retry_at};
  return {"unavailable", "当前没有可用的模型，请到 设置 → 模型 检查模型的状态。", {}};
}

}  // namespace

TurnFailure describe_turn_failure(std::string_view raw, const std::optional<ModelRest>& rest) {
  const auto retry_at_ms = rest ? rest->retry_at_ms : std::nullopt;
  std::string_view s = raw;
  if (s.starts_with(kCallFailedPrefix)) s.remove_prefix(kCallFailedPrefix.size());
  if (has(s, "No model instance configured") || has(s, "尚未配置模型")) {
    return {"no_model", "尚未配置模型。请前往 设置 → 模型 添加并启用一个模型实例。", {}};
  }
  if (has(s, "上下文超长")) return {"context_overflow", std::string(s), {}};
  if (has(s, "模型调用超时")) return {"timeout", std::string(s), {}};
  // The router's answers when no instance may serve the role.
  if (has(s, "不可用") || has(s, "currently unavailable") || has(s, "All models unavailable")) {
    return unavailable(s, rest);
  }
  if (auto f = by_rule(s)) {
    // The failed call just sent the model to rest: say until when.
    f->retry_at_ms = retry_at_ms;
    return *f;
  }
  // Anything else is shown only when it is already a sentence for the user: never a
  // provider's JSON body or a transport library's English.
  if (has_cjk(s) && !has(s, "{")) return {"other", std::string(s), {}};
  return {"other", "模型调用失败，请稍后重试。", retry_at_ms};
}

std::optional<ModelRest> chat_model_rest(const llm::router::ModelRouter& router) {
  std::vector<std::string> ids;
  const auto roles = router.get_role_assignments();
  if (const auto it = roles.find(inst::ModelRole::Chat); it != roles.end()) {
    if (!it->second.primary.empty()) ids.push_back(it->second.primary);
    ids.insert(ids.end(), it->second.fallbacks.begin(), it->second.fallbacks.end());
  }
  if (ids.empty()) {
    for (const auto& [id, status] : router.get_health()) ids.push_back(id);
  }
  const auto now = router.now();
  std::optional<inst::TimePoint> earliest;
  ModelRest rest;
  bool any = false;
  for (const auto& id : ids) {
    const auto i = router.get_instance(id);
    if (!i || (i->capabilities && (*i->capabilities & llm::registry::kCapEmbedding) != 0)) continue;
    if (router.is_available(*i)) return std::nullopt;
    any = true;
    if (const auto* n = std::get_if<inst::StatusNetworkError>(&i->status);
        n && rest.last_error.empty()) {
      rest.last_error = n->last_error;
    }
    std::optional<inst::TimePoint> at;
    if (const auto* r = std::get_if<inst::StatusRateLimited>(&i->status)) at = r->retry_after;
    if (std::holds_alternative<inst::StatusNetworkError>(i->status) && i->last_error_at) {
      at = *i->last_error_at + inst::kNetworkErrorCooldown;
    }
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (!any) return std::nullopt;
  if (earliest && *earliest > now) {
    // One second past the boundary: at the boundary itself the model is still resting.
    rest.retry_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest->time_since_epoch())
            .count() +
        1000;
  }
  return rest;
}

}  // namespace nolva::api::chat
