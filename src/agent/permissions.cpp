#include "agent/permissions.hpp"

#include <algorithm>

#include "agent/tools/whitelist.hpp"

namespace nolva::agent::permissions {

bool hit(std::span<const std::string> entries, std::string_view tool,
         const std::optional<std::string>& operation) {
  for (const auto& e : entries) {
    const auto parsed = tools::parse_whitelist_entry(e);
    if (parsed.tool != tool) continue;
    if (!parsed.ops) return true;
    if (operation &&
        std::find(parsed.ops->begin(), parsed.ops->end(), *operation) != parsed.ops->end()) {
      return true;
    }
  }
  return false;
}

Decision decide_with_mode(const CallFacts& call, const types::ApprovalPolicy& policy,
                          std::optional<domain::ApprovalMode> mode,
                          std::span<const std::string> grants) {
  using types::ToolPermission;
  const bool auto_ok = hit(policy.auto_approve, call.tool, call.operation);
  const bool always = hit(policy.always_approve, call.tool, call.operation);
  if (!mode) {
    if (call.spends && !auto_ok) return Decision::NeedsApproval;
    if (always) return Decision::NeedsApproval;
    if (auto_ok) return Decision::Allow;
    if (policy.trust_level == types::TrustLevel::Trusted) {
      return call.permission == ToolPermission::Elevated ? Decision::NeedsApproval
                                                         : Decision::Allow;
    }
    return call.permission == ToolPermission::ReadOnly ? Decision::Allow : Decision::NeedsApproval;
  }
  const bool granted = hit(grants, call.tool, call.operation);
  if ((call.spends || (call.risk_flags & kSpendRiskBit) != 0) && !auto_ok && !granted) {
    return Decision::NeedsApproval;
  }
  if (always) return Decision::NeedsApproval;
  if (granted || auto_ok) return Decision::Allow;
  return (call.risk_flags & domain::approval_mode_mask(*mode)) != 0 ? Decision::NeedsApproval
                                                                    : Decision::Allow;
}

}  // namespace nolva::agent::permissions
