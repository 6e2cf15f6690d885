#pragma once

// Which configured instance serves a model role at the moment of a call, and the health of
// every instance. Shared by the LLM service, the settings endpoints and start-up; every
// holder sees the same state.
//
// Thread-safety: every operation may be called from any thread. The instance, role and limits
// tables each have a readers-writer lock held for a few steps only, never across a suspension;
// the effective registry is an atomically replaced snapshot.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/error.hpp"
#include "llm/instance.hpp"
#include "llm/registry/model_definition.hpp"

namespace nolva::llm::router {

using instance::ModelInstance;
using instance::ModelRole;
using instance::RoleAssignment;

struct InstanceLimits {
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
};

// Instances in table order; a later instance with an id already present replaces it.
struct RouterTables {
  std::vector<ModelInstance> instances;
  std::map<ModelRole, RoleAssignment> roles;  // completed to all five roles
  std::unordered_map<std::string, InstanceLimits> limits;
};

class ModelRouter {
 public:
  using Clock = std::function<instance::TimePoint()>;

  // The effective registry starts as the built-in catalogue. `clock` (UTC) is injectable for
  // tests; empty means the system clock.
  explicit ModelRouter(RouterTables tables = {}, Clock clock = {});

  // Replaces the three tables (instances, then roles, then limits), discarding all health.
  void replace_tables(RouterTables tables);

  std::expected<ModelInstance, std::string> resolve(ModelRole role) const;
  std::optional<ModelInstance> resolve_role_direct(ModelRole role) const;

  // What a failed call says about its instance's health.
  enum class Failure : std::uint8_t { RateLimited, QuotaExhausted, Other };
  // The health reading of a model call's error kind: rate limits and exhausted quota or
  // balance are their own; everything else is Other.
  static Failure failure_of(const error::LlmError& e);

  // RateLimited → RateLimited for 60 s; QuotaExhausted → QuotaExhausted; Other →
  // NetworkError with `error_text`. A disabled instance only counts the error: it stays
  // Disabled. Unknown ids are ignored.
  void report_error(const std::string& id, Failure failure, const std::string& error_text);
  void report_error(const std::string& id, const error::LlmError& e) {
    report_error(id, failure_of(e), e.display());
  }
  void report_success(const std::string& id);
  // A successful connection test: records the success time and makes the instance Available
  // again, unless it is disabled.
  void mark_probe_success(const std::string& id);

  std::unordered_map<std::string, instance::ModelStatus> get_health() const;
  std::optional<ModelInstance> get_instance(const std::string& id) const;
  std::map<ModelRole, RoleAssignment> get_role_assignments() const;
  std::expected<void, std::string> set_role_assignment(ModelRole role, std::string primary,
                                                       std::vector<std::string> fallbacks);

  std::optional<std::uint32_t> context_window_for_role(ModelRole role) const;
  std::optional<std::uint32_t> max_output_for_role(ModelRole role) const;
  std::optional<std::uint32_t> max_output_for_instance(const std::string& id,
                                                       const std::string& model_id) const;
  std::optional<std::string> model_name_for_role(ModelRole role) const;

  void swap_registry(registry::ModelRegistry registry);
  std::shared_ptr<const registry::ModelRegistry> registry() const;

  bool is_available(const ModelInstance& instance) const;
  instance::TimePoint now() const { return clock_(); }

 private:
  std::optional<ModelInstance> own_chain(ModelRole role) const;

  Clock clock_;
  mutable std::shared_mutex instances_mu_;
  std::vector<std::string> order_;  // ids in insertion order: the any-instance walk is stable
  std::unordered_map<std::string, ModelInstance> instances_;
  mutable std::shared_mutex roles_mu_;
  std::map<ModelRole, RoleAssignment> roles_;
  mutable std::shared_mutex limits_mu_;
  std::unordered_map<std::string, InstanceLimits> limits_;
  std::shared_ptr<const registry::ModelRegistry> registry_;  // atomic load/store only
};

}  // namespace nolva::llm::router
