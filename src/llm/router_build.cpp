#include "llm/router_build.hpp"

#include <unordered_set>

#include "llm/registry/thinking_style.hpp"
#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::llm::router {

namespace {

const registry::ModelRegistry& builtin() {
  static const registry::ModelRegistry catalogue = registry::builtin_models();
  return catalogue;
}

}  // namespace

ModelInstance instance_from_setting(const config::ModelInstanceConfig& s,
                                    const registry::ModelRegistry& catalogue) {
  ModelInstance i;
  i.id = s.id;
  i.model_id = s.model_id;
  if (s.api_base) {
    i.api_base = *s.api_base;
  } else if (const auto it = catalogue.find(s.model_id); it != catalogue.end()) {
    i.api_base = it->second.default_api_base;
  }
  i.api_key = s.api_key;
  i.provider = s.provider;
  i.enabled = s.enabled;
  i.status = s.enabled ? instance::ModelStatus(instance::StatusAvailable{})
                       : instance::ModelStatus(instance::StatusDisabled{});
  i.capabilities = s.capabilities;
  i.source = s.mode;
  i.thinking_style = registry::parse_thinking_override(
      s.id, s.thinking_style ? std::optional<std::string_view>(*s.thinking_style) : std::nullopt);
  return i;
}

void apply_gateway_override(std::vector<ModelInstance>& instances,
                            const std::vector<config::ModelInstanceConfig>& settings,
                            const registry::ModelRegistry& catalogue,
                            const config::GatewayConfig& gateway) {
  std::string_view base = util::trim(gateway.gateway_url);
  if (base.empty() || util::trim(gateway.gateway_api_key).empty()) return;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::unordered_set<std::string> gateway_ids;
  for (const auto& s : settings) {
    if (s.mode == config::ModelSource::Gateway) gateway_ids.insert(s.id);
  }
  for (auto& i : instances) {
    if (!gateway_ids.contains(i.id)) continue;
    const auto it = catalogue.find(i.model_id);
    const bool anthropic = it != catalogue.end() &&
                           it->second.api_protocol == registry::ApiProtocol::AnthropicMessages;
    i.api_base = anthropic ? std::string(base) : std::string(base) + "/v1";
    i.api_key = gateway.gateway_api_key;
  }
}

std::unordered_map<std::string, InstanceLimits> build_synced_limits(
    const std::vector<config::ModelInstanceConfig>& settings) {
  std::unordered_map<std::string, InstanceLimits> out;
  for (const auto& s : settings) {
    InstanceLimits l;
    if (s.context_window && *s.context_window != 0) l.context_window = s.context_window;
    if (s.max_output_tokens && *s.max_output_tokens != 0) l.max_output_tokens = s.max_output_tokens;
    if (l.context_window || l.max_output_tokens) out.insert_or_assign(s.id, l);
  }
  return out;
}

RouterTables build_tables(const std::vector<config::ModelInstanceConfig>& settings,
                          const config::ModelRolesConfig& roles,
                          const config::GatewayConfig& gateway,
                          const registry::ModelRegistry& effective) {
  RouterTables t;
  for (const auto& s : settings) {
    t.instances.push_back(
        instance_from_setting(s, s.mode == config::ModelSource::Direct ? builtin() : effective));
  }
  apply_gateway_override(t.instances, settings, effective, gateway);
  for (const ModelRole role : instance::kAllRoles) {
    const auto& c = instance::role_settings(roles, role);
    t.roles.emplace(role, RoleAssignment{c.primary, c.fallbacks, c.primary, false, role});
  }
  t.limits = build_synced_limits(settings);
  return t;
}

void reload_from_account(ModelRouter& router,
                         const std::vector<config::ModelInstanceConfig>& settings,
                         const config::ModelRolesConfig& roles,
                         const config::GatewayConfig& gateway) {
  router.replace_tables(build_tables(settings, roles, gateway, *router.registry()));
  logging::get("llm::router")
      ->info("ModelRouter: reloaded from account config instance_count={}", settings.size());
}

}  // namespace nolva::llm::router
