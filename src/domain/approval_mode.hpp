#pragma once

// The approval mode of a run, shared by the permission decision and the stored
// per-conversation preferences. Header-only so that the database layer can use it
// without linking the agent library.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolva::domain {

// Ordered from most to least restrictive; the order is used when a child's mode is
// combined with its parent's.
enum class ApprovalMode : std::uint8_t { Plan = 0, Ask = 1, Auto = 2, Full = 3 };

inline constexpr std::string_view kApprovalModeNames[] = {"plan", "ask", "auto", "full"};

inline std::string_view approval_mode_name(ApprovalMode m) {
  return kApprovalModeNames[static_cast<std::size_t>(m)];
}

// Exactly the four lower-case names; anything else is nothing.
inline std::optional<ApprovalMode> parse_approval_mode(std::string_view text) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (text == kApprovalModeNames[i]) return static_cast<ApprovalMode>(i);
  }
  return std::nullopt;
}

// The bits of an operation's risk flags that need approval in each mode.
inline constexpr std::uint16_t approval_mode_mask(ApprovalMode m) {
  switch (m) {
    case ApprovalMode::Plan:
    case ApprovalMode::Ask:
      return 0xFFFF;
    case ApprovalMode::Auto:
      return 0xFFEE;
    case ApprovalMode::Full:
      return 0xFFA0;
  }
  return 0xFFFF;
}

}  // namespace nolva::domain
