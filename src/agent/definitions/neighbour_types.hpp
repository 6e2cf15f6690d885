#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/approval_mode.hpp"
#include "agent/definitions/json_codecs.hpp"
#include "agent/hooks/types.hpp"
#include "agent/types.hpp"
#include "llm/instance.hpp"

// Records that agent definitions carry but do not interpret: the model role,
// dispatch subscriptions, and the sub-agent entry a definition turns into
// (the approval policy and hook bindings come from the agent library). They keep the JSON forms
// their owning subsystems give them so that definitions read and write them losslessly.
namespace nolva::agent {

// The approval policy and hook bindings are the agent library's own records.
using hooks::HookBinding;
using domain::ApprovalMode;
using types::ApprovalPolicy;
using types::TrustLevel;

// The model layer's role, in its text form.
using ModelRole = llm::instance::ModelRole;

enum class RoutingStrategy : std::uint8_t { Broadcast, AffinityFirst, Exclusive, RoundRobin };
inline constexpr std::array<std::string_view, 4> kRoutingStrategyNames = {
    "broadcast", "affinity_first", "exclusive", "round_robin"};
inline constexpr std::array<RoutingStrategy, 4> kRoutingStrategyValues = {
    RoutingStrategy::Broadcast, RoutingStrategy::AffinityFirst, RoutingStrategy::Exclusive,
    RoutingStrategy::RoundRobin};

enum class DispatchLane : std::uint8_t { Business, Agent, System, User };
inline constexpr std::array<std::string_view, 4> kDispatchLaneNames = {"business", "agent",
                                                                       "system", "user"};
inline constexpr std::array<DispatchLane, 4> kDispatchLaneValues = {
    DispatchLane::Business, DispatchLane::Agent, DispatchLane::System, DispatchLane::User};

// A task-type subscription. `filter`, `conditionAst` and `priorityOverride`
// are kept as the JSON they were given; dispatch interprets them.
struct DispatchSubscription {
  std::vector<std::string> task_types;
  std::optional<boost::json::value> filter;
  std::optional<std::uint64_t> debounce_ms;
  std::optional<std::uint64_t> cooldown_ms;
  std::optional<std::uint64_t> max_concurrent;
  RoutingStrategy routing_strategy = RoutingStrategy::Broadcast;
  std::vector<DispatchLane> lanes;  // empty: the business lane
  std::vector<std::string> domains;
  std::optional<boost::json::value> condition_ast;
  std::optional<boost::json::value> priority_override;

  bool operator==(const DispatchSubscription&) const = default;
  static constexpr std::string_view kRecordName = "DispatchSubscription";
  static constexpr auto record_fields();

  // A subscription to one task type with every other member at its default.
  static DispatchSubscription for_type(std::string task_type);
};

enum class SubAgentType : std::uint8_t { Resident, OneShot };
std::string_view to_text(SubAgentType t);

enum class DispatchMode : std::uint8_t { Conversation, Task };

enum class SubAgentStatus : std::uint8_t {
  Pending,
  Running,
  Idle,
  Paused,
  Completed,
  Failed,
  Killed
};

struct SubAgentConfig {
  std::uint64_t max_turns = 10;
  std::uint64_t timeout_ms = 120000;
  std::optional<std::uint64_t> poll_interval_secs;
  bool auto_restart = false;
  std::uint64_t worker_count = 2;
  std::uint64_t slot_capacity = 10;
  DispatchMode dispatch_mode = DispatchMode::Conversation;
  ModelRole model_role = ModelRole::Chat;

  bool operator==(const SubAgentConfig&) const = default;
};

// One sub-agent as the orchestrator keeps it: the members that definitions,
// blueprints and configuration patches read and change.
struct SubAgentEntry {
  std::string id;
  SubAgentType type = SubAgentType::Resident;
  std::string identity_id;
  std::string name;
  std::optional<std::string> description;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::vector<DispatchSubscription> dispatch_subscriptions;
  std::vector<HookBinding> hooks;
  std::string definition_id;  // empty when not made from a definition
  SubAgentConfig config;
  SubAgentStatus status = SubAgentStatus::Pending;
  std::optional<std::string> created_by;
  std::string created_at;  // RFC 3339
  std::string updated_at;  // RFC 3339

  // A fresh entry: id "sa_res_xxxxxxxx" or "sa_once_xxxxxxxx" (first 8
  // characters of a new UUID), times now, defaults elsewhere.
  static SubAgentEntry make(bool resident, std::string identity_id, std::string name,
                            std::string system_prompt);
};

}  // namespace nolva::agent

namespace nolva::util::json {

template <>
struct Codec<agent::ModelRole>
    : agent::json::EnumCodec<agent::ModelRole, llm::instance::kRoleTexts, llm::instance::kAllRoles,
                             llm::instance::kRoleTexts> {};
template <>
struct Codec<agent::RoutingStrategy>
    : agent::json::EnumCodec<agent::RoutingStrategy, agent::kRoutingStrategyNames,
                             agent::kRoutingStrategyValues, agent::kRoutingStrategyNames> {};
template <>
struct Codec<agent::DispatchLane>
    : agent::json::EnumCodec<agent::DispatchLane, agent::kDispatchLaneNames,
                             agent::kDispatchLaneValues, agent::kDispatchLaneNames> {};

}  // namespace nolva::util::json

namespace nolva::agent {

constexpr auto DispatchSubscription::record_fields() {
  using namespace util::json;
  using R = DispatchSubscription;
  using RawJson = hooks::AnyJsonCodec;
  return std::tuple{field<&R::task_types>("taskTypes").required(),
                    field<&R::filter, RawJson>("filter"),
                    field<&R::debounce_ms>("debounceMs"),
                    field<&R::cooldown_ms>("cooldownMs"),
                    field<&R::max_concurrent>("maxConcurrent"),
                    field<&R::routing_strategy>("routingStrategy"),
                    field<&R::lanes>("lanes"),
                    field<&R::domains>("domains"),
                    field<&R::condition_ast, RawJson>("conditionAst").omit_when_absent(),
                    field<&R::priority_override, RawJson>("priorityOverride").omit_when_absent()};
}

}  // namespace nolva::agent
