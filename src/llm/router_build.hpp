#pragma once

// The router's tables made from an account's model settings: instances (with catalogue base
// URLs and the gateway override), role chains and per-instance token limits.

#include <vector>

#include "config/models.hpp"
#include "llm/registry/model_definition.hpp"
#include "llm/router.hpp"

namespace nolva::llm::router {

// One setting as an instance. The default base URL of an instance without `api_base` comes
// from `catalogue`: callers pass the built-in catalogue for direct instances, so a gateway
// overlay can never point a direct instance at the gateway.
ModelInstance instance_from_setting(const config::ModelInstanceConfig& setting,
                                    const registry::ModelRegistry& catalogue);

// Gateway-mode instances talk to the gateway: its trimmed URL without trailing slashes (plus
// "/v1" for OpenAI-compatible and unknown models) and its key. Nothing changes when the URL or
// the key is blank.
void apply_gateway_override(std::vector<ModelInstance>& instances,
                            const std::vector<config::ModelInstanceConfig>& settings,
                            const registry::ModelRegistry& catalogue,
                            const config::GatewayConfig& gateway);

// Non-zero context windows and output limits by instance id; a later setting replaces.
std::unordered_map<std::string, InstanceLimits> build_synced_limits(
    const std::vector<config::ModelInstanceConfig>& settings);

// All three tables. `effective` is the registry the gateway override and gateway instances
// read; direct instances read the built-in catalogue.
RouterTables build_tables(const std::vector<config::ModelInstanceConfig>& settings,
                          const config::ModelRolesConfig& roles,
                          const config::GatewayConfig& gateway,
                          const registry::ModelRegistry& effective);

// Rebuilds the router's tables from the settings, keeping its effective registry; every
// instance starts again from the health its settings give.
void reload_from_account(ModelRouter& router,
                         const std::vector<config::ModelInstanceConfig>& settings,
                         const config::ModelRolesConfig& roles,
                         const config::GatewayConfig& gateway);

}  // namespace nolva::llm::router
