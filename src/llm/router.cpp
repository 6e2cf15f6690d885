#include "llm/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "log/logging.hpp"

namespace nolva::llm::router {

using namespace instance;

namespace {

constexpr std::string_view kLogTarget = "llm::router";
constexpr std::chrono::seconds kRateLimitPause{60};

std::string status_text(const ModelStatus& status) {
  if (std::holds_alternative<StatusQuotaExhausted>(status)) return "余额不足 (402)";
  if (std::holds_alternative<StatusRateLimited>(status)) return "限流中";
  if (const auto* n = std::get_if<StatusNetworkError>(&status))
    return "网络错误 — " + n->last_error;
  if (std::holds_alternative<StatusDisabled>(status)) return "已禁用";
  return "实例状态异常";
}

bool is_embedding(const ModelInstance& i) {
  return i.capabilities && (*i.capabilities & registry::kCapEmbedding) != 0;
}

std::map<ModelRole, RoleAssignment> complete_roles(std::map<ModelRole, RoleAssignment> roles) {
  for (const auto role : kAllRoles) {
    auto [it, inserted] = roles.try_emplace(role);
    it->second.role = role;
  }
  return roles;
}

}  // namespace

ModelRouter::ModelRouter(RouterTables tables, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      registry_(std::make_shared<const registry::ModelRegistry>(registry::builtin_models())) {
  replace_tables(std::move(tables));
}

void ModelRouter::replace_tables(RouterTables tables) {
  std::unordered_map<std::string, ModelInstance> instances;
  std::vector<std::string> order;
  for (auto& i : tables.instances) {
    if (!i.enabled) i.status = StatusDisabled{};
    if (!instances.contains(i.id)) order.push_back(i.id);
    instances.insert_or_assign(i.id, std::move(i));
  }
  auto roles = complete_roles(std::move(tables.roles));
  {
    std::unique_lock lock(instances_mu_);
    instances_ = std::move(instances);
    order_ = std::move(order);
  }
  {
    std::unique_lock lock(roles_mu_);
    roles_ = std::move(roles);
  }
  std::unique_lock lock(limits_mu_);
  limits_ = std::move(tables.limits);
}

bool ModelRouter::is_available(const ModelInstance& i) const {
  return instance::is_available(i, now());
}

std::optional<ModelInstance> ModelRouter::own_chain(ModelRole role) const {
  std::shared_lock roles_lock(roles_mu_);
  std::shared_lock instances_lock(instances_mu_);
  const auto it = roles_.find(role);
  if (it == roles_.end()) return std::nullopt;
  const auto& a = it->second;
  std::vector<const std::string*> candidates{&a.active};
  if (a.is_overridden) candidates.push_back(&a.primary);
  for (const auto& f : a.fallbacks) candidates.push_back(&f);
  const auto t = now();
  for (const auto* id : candidates) {
    const auto found = instances_.find(*id);
    if (found != instances_.end() && instance::is_available(found->second, t)) return found->second;
  }
  return std::nullopt;
}

std::optional<ModelInstance> ModelRouter::resolve_role_direct(ModelRole role) const {
  return own_chain(role);
}

std::expected<ModelInstance, std::string> ModelRouter::resolve(ModelRole role) const {
  if (auto hit = own_chain(role)) return *hit;
  const auto log = logging::get(kLogTarget);
  if (role == ModelRole::Vision) {
    return std::unexpected(std::string(
        "Vision model unavailable (configured instance is errored / arrearaged / disabled). NOT "
        "falling back to text-only roles — they would 400 on image_url payload. Either: (a) fix "
        "the Vision instance (check provider dashboard for arrearage / quota), (b) configure a "
        "different Vision model in 设置 → 模型, or (c) skip the analyze step."));
  }
  if (role == ModelRole::KnowledgeAnalysis) {
    if (auto hit = own_chain(ModelRole::Analysis)) {
      log->debug("KnowledgeAnalysis unset, falling back to Analysis model");
      return *hit;
    }
  }
  if (role != ModelRole::Chat) {
    if (auto hit = own_chain(ModelRole::Chat)) {
      log->debug("No model for role, falling back to Chat model role={}", debug_name(role));
      return *hit;
    }
  }
  std::string preferred_id;
  {
    std::shared_lock lock(roles_mu_);
    if (const auto it = roles_.find(role); it != roles_.end()) {
      preferred_id = !it->second.active.empty() ? it->second.active : it->second.primary;
    }
  }
  std::shared_lock lock(instances_mu_);
  const ModelInstance* preferred = nullptr;
  if (!preferred_id.empty()) {
    if (const auto it = instances_.find(preferred_id); it != instances_.end())
      preferred = &it->second;
  }
  const auto t = now();
  for (const auto& id : order_) {
    const auto& i = instances_.at(id);
    if (preferred && i.source != preferred->source) continue;
    if (!instance::is_available(i, t) || is_embedding(i)) continue;
    log->debug("Falling back to any available instance role={} instance={}", debug_name(role),
               i.id);
    return i;
  }
  if (instances_.empty()) {
    return std::unexpected(
        fmt::format("No model instance configured for role {}", debug_name(role)));
  }
  if (preferred) {
    const bool direct = preferred->source == ModelSource::Direct;
    return std::unexpected(
        fmt::format("当前{}模型 {} 不可用:{}。按配置不自动切换到{}模型;请稍后重试,或到 设置 → 模型 "
                    "更换/添加同类型备用模型。",
                    direct ? "直连" : "网关", preferred->model_id, status_text(preferred->status),
                    direct ? "平台网关" : "直连"));
  }
  return std::unexpected(
      fmt::format("All {} model instance(s) currently unavailable for role {} (rate-limited / "
                  "errored / disabled)",
                  instances_.size(), debug_name(role)));
}

ModelRouter::Failure ModelRouter::failure_of(const error::LlmError& e) {
  using K = error::LlmError::Kind;
  switch (e.kind()) {
    case K::RateLimited:
      return Failure::RateLimited;
    case K::QuotaExhausted:
    case K::InsufficientBalance:
      return Failure::QuotaExhausted;
    default:
      return Failure::Other;
  }
}

void ModelRouter::report_error(const std::string& id, Failure failure,
                               const std::string& error_text) {
  std::unique_lock lock(instances_mu_);
  const auto it = instances_.find(id);
  if (it == instances_.end()) return;
  auto& i = it->second;
  const auto t = now();
  ++i.error_count;
  i.last_error_at = t;
  // A switched-off instance is not brought back by a report about it.
  if (i.enabled) {
    switch (failure) {
      case Failure::RateLimited:
        i.status = StatusRateLimited{t + kRateLimitPause};
        break;
      case Failure::QuotaExhausted:
        i.status = StatusQuotaExhausted{};
        break;
      case Failure::Other:
        i.status = StatusNetworkError{error_text};
        break;
    }
  }
  logging::get(kLogTarget)
      ->warn("Model instance error reported instance={} error={} status={}", id, error_text,
             debug_text(i.status));
}

void ModelRouter::report_success(const std::string& id) {
  std::unique_lock lock(instances_mu_);
  const auto it = instances_.find(id);
  if (it == instances_.end()) return;
  auto& i = it->second;
  ++i.success_count;
  i.last_success_at = now();
  if (i.enabled && !std::holds_alternative<StatusAvailable>(i.status)) {
    logging::get(kLogTarget)
        ->info("Model instance {} recovered, status → Available (was {})", id,
               debug_text(i.status));
    i.status = StatusAvailable{};
  }
}

void ModelRouter::mark_probe_success(const std::string& id) {
  std::unique_lock lock(instances_mu_);
  const auto it = instances_.find(id);
  if (it == instances_.end()) return;
  it->second.last_success_at = now();
  if (it->second.enabled) it->second.status = StatusAvailable{};
}

std::unordered_map<std::string, ModelStatus> ModelRouter::get_health() const {
  std::shared_lock lock(instances_mu_);
  std::unordered_map<std::string, ModelStatus> out;
  for (const auto& [id, i] : instances_) out.emplace(id, i.status);
  return out;
}

std::optional<ModelInstance> ModelRouter::get_instance(const std::string& id) const {
  std::shared_lock lock(instances_mu_);
  const auto it = instances_.find(id);
  if (it == instances_.end()) return std::nullopt;
  return it->second;
}

std::map<ModelRole, RoleAssignment> ModelRouter::get_role_assignments() const {
  std::shared_lock lock(roles_mu_);
  return roles_;
}

std::expected<void, std::string> ModelRouter::set_role_assignment(
    ModelRole role, std::string primary, std::vector<std::string> fallbacks) {
  {
    std::shared_lock lock(instances_mu_);
    if (!primary.empty() && !instances_.contains(primary)) {
      return std::unexpected(fmt::format("Primary instance {} does not exist", primary));
    }
    for (const auto& f : fallbacks) {
      if (!instances_.contains(f))
        return std::unexpected(fmt::format("Fallback instance {} does not exist", f));
    }
  }
  const auto count = fallbacks.size();
  {
    std::unique_lock lock(roles_mu_);
    auto& a = roles_[role];
    a.active = primary;
    a.primary = primary;
    a.fallbacks = std::move(fallbacks);
    a.is_overridden = false;
    a.role = role;
  }
  logging::get(kLogTarget)
      ->info("Role assignment updated (chain replaced) role={} primary={} fallback_count={}",
             debug_name(role), primary, count);
  return {};
}

std::optional<std::uint32_t> ModelRouter::max_output_for_instance(
    const std::string& id, const std::string& model_id) const {
  {
    std::shared_lock lock(limits_mu_);
    if (const auto it = limits_.find(id); it != limits_.end() && it->second.max_output_tokens) {
      return it->second.max_output_tokens;
    }
  }
  const auto reg = registry();
  if (const auto it = reg->find(model_id); it != reg->end()) return it->second.max_output_tokens;
  return std::nullopt;
}

std::optional<std::uint32_t> ModelRouter::context_window_for_role(ModelRole role) const {
  const auto i = resolve(role);
  if (!i) return std::nullopt;
  {
    std::shared_lock lock(limits_mu_);
    if (const auto it = limits_.find(i->id); it != limits_.end() && it->second.context_window) {
      return it->second.context_window;
    }
  }
  const auto reg = registry();
  if (const auto it = reg->find(i->model_id); it != reg->end()) return it->second.context_window;
  return std::nullopt;
}

std::optional<std::uint32_t> ModelRouter::max_output_for_role(ModelRole role) const {
  const auto i = resolve(role);
  if (!i) return std::nullopt;
  return max_output_for_instance(i->id, i->model_id);
}

std::optional<std::string> ModelRouter::model_name_for_role(ModelRole role) const {
  const auto i = resolve(role);
  if (!i) return std::nullopt;
  const auto reg = registry();
  if (const auto it = reg->find(i->model_id); it != reg->end()) return it->second.name;
  return std::nullopt;
}

void ModelRouter::swap_registry(registry::ModelRegistry reg) {
  const auto count = reg.size();
  std::atomic_store(&registry_, std::shared_ptr<const registry::ModelRegistry>(
                                    std::make_shared<registry::ModelRegistry>(std::move(reg))));
  logging::get(kLogTarget)->info("ModelRouter: effective registry swapped models={}", count);
}

std::shared_ptr<const registry::ModelRegistry> ModelRouter::registry() const {
  return std::atomic_load(&registry_);
}

}  // namespace nolva::llm::router
