#pragma once

// The approval policy in force for one run, where it came from, and how a child run
// inherits it. Invariant: a child's effective policy is never more permissive than its
// parent's.

#include <optional>
#include <string>
#include <variant>

#include "domain/approval_mode.hpp"
#include "agent/types.hpp"

namespace nolva::agent::policy {

using domain::ApprovalMode;
using domain::approval_mode_mask;
using domain::approval_mode_name;
using domain::parse_approval_mode;

using types::ApprovalPolicy;

struct PolicySource {
  struct Factory {
    bool operator==(const Factory&) const = default;
  };
  struct Definition {
    std::string id;
    bool operator==(const Definition&) const = default;
  };
  struct InheritedFrom {
    std::string label;
    bool operator==(const InheritedFrom&) const = default;
  };
  std::variant<Factory, Definition, InheritedFrom> value;
  bool operator==(const PolicySource&) const = default;
};

struct EffectivePolicy {
  ApprovalPolicy inner;
  std::optional<ApprovalMode> mode;
  PolicySource source;

  bool operator==(const EffectivePolicy&) const = default;

  // The child's policy under `parent`: the stricter trust level, the child's
  // auto-approve entries that the parent also has, the parent's always-approve
  // entries followed by the child's new ones, and the stricter mode.
  static EffectivePolicy inherit(const EffectivePolicy& parent,
                                 const std::optional<ApprovalPolicy>& child,
                                 const std::string& label);

  static constexpr std::string_view kRecordName = "EffectivePolicy";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&EffectivePolicy::inner>("inner").required(),
                      field<&EffectivePolicy::mode>("mode"),
                      field<&EffectivePolicy::source>("source").required()};
  }
};

// A run's effective policy from its definition's own policy and, for a child run,
// its parent's.
EffectivePolicy resolve(const std::optional<std::string>& definition_id,
                        const std::optional<std::string>& parent_label,
                        const std::optional<ApprovalPolicy>& definition_policy,
                        const std::optional<EffectivePolicy>& parent);

// What a spawning run hands to its child.
struct SpawnContext {
  std::optional<EffectivePolicy> parent_policy;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> parent_agent_id;
  bool parent_unattended = false;

  static SpawnContext from_context(const types::AgentContext& ctx);
};

// The metadata key under which the tool dispatch keeps the run's effective policy.
inline constexpr std::string_view kPolicySnapshotKey = "approval_policy_snapshot";

}  // namespace nolva::agent::policy

namespace nolva::util::json {

// "Factory", or a one-key object {"Definition": id} / {"InheritedFrom": label}
// ({"Factory": null} also reads).
template <>
struct Codec<agent::policy::PolicySource> {
  static std::string expecting() { return "string or map"; }
  static void read(const bj::value& v, agent::policy::PolicySource& out, Reader& r);
  static bj::value write(const agent::policy::PolicySource& s, Writer&);
};

}  // namespace nolva::util::json
