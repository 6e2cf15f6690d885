#pragma once

// Finalisation of the tool calls of a streamed OpenAI-compatible answer. The stream delivers
// each call in pieces (by index: id, function name, argument fragments); when the answer ends
// every collected slot becomes a NativeToolCall, or is dropped when it has no name.
//
// Providers often omit ids, clip the last closing brackets, double a closer, or write
// placeholder text instead of arguments. Finalisation gives every call a process-unique id,
// repairs the two bracket faults within fixed bounds, and turns arguments that stay unusable
// into a call of the pseudo tool "__truncation_error__" whose arguments tell the agent what went
// wrong, so the agent learns from it on its next turn instead of the turn failing.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace nolva::llm::protocol::openai {

inline constexpr std::string_view kTruncationErrorTool = "__truncation_error__";

struct ToolCallSlot {
  std::string id;         // empty when the provider sent none
  std::string name;       // empty when the provider sent none
  std::string arguments;  // the concatenated fragments
};

// Source of synthetic call ids. The process-wide instance never resets, so ids stay unique across
// turns and runs; tests use their own instance. Thread-safe.
class SynthIdSequence {
 public:
  static SynthIdSequence& process();

  // The counter value for the next id (the value before the increment).
  std::uint64_t next() { return seq_.fetch_add(1, std::memory_order_relaxed); }
  // True exactly once per instance: the first caller logs the missing id at WARN, later ones at
  // DEBUG.
  bool claim_first_warning() { return !first_seen_.exchange(true, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> first_seen_{false};
};

// One slot at 0-based `position`. Nothing when the slot has no name.
std::optional<types::NativeToolCall> finalize_tool_call_slot(
    std::size_t position, const ToolCallSlot& slot, std::optional<std::string_view> finish_reason,
    SynthIdSequence& ids = SynthIdSequence::process());

// Every slot in list order; the calls kept, in that order.
std::vector<types::NativeToolCall> finalize_tool_call_slots(
    std::span<const ToolCallSlot> slots, std::optional<std::string_view> finish_reason,
    SynthIdSequence& ids = SynthIdSequence::process());

// "placeholder", "truncated" or "malformed" for arguments that no repair could read.
std::string_view classify_unusable_arguments(std::string_view arguments,
                                             std::optional<std::string_view> finish_reason);

}  // namespace nolva::llm::protocol::openai
