#pragma once

// The approval decision for one tool call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/approval_mode.hpp"
#include "agent/types.hpp"

namespace nolva::agent::permissions {

enum class Decision : std::uint8_t { Allow, NeedsApproval };

// The risk bit that tools set on operations that spend credit; with a mode it counts
// like the spends flag.
inline constexpr std::uint16_t kSpendRiskBit = 0x20;

// Whether an entry of `entries` covers the call: its tool part equals `tool` and it
// has no operation list, or the given operation is one of its operations.
bool hit(std::span<const std::string> entries, std::string_view tool,
         const std::optional<std::string>& operation);

struct CallFacts {
  std::string_view tool;
  std::optional<std::string> operation;
  types::ToolPermission permission = types::ToolPermission::ReadOnly;
  std::uint16_t risk_flags = 0;
  bool spends = false;
};

// Without a mode the trust level and permission class decide; with a mode the risk
// flags and the stored grants (consulted only then). An always-approve hit asks even
// when the call is also auto-approved or granted.
Decision decide_with_mode(const CallFacts& call, const types::ApprovalPolicy& policy,
                          std::optional<domain::ApprovalMode> mode,
                          std::span<const std::string> grants);

}  // namespace nolva::agent::permissions
