#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/definitions/blueprint.hpp"
#include "agent/definitions/neighbour_types.hpp"

// The main agent's proposal to change an existing sub-agent: its prompt, its
// tools, its business task types and its run-time limits.
namespace nolva::agent::blueprint::patch {

struct PatchRuntime {
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> poll_interval_secs;

  bool operator==(const PatchRuntime&) const = default;
  bool sets_any() const { return max_turns || timeout_ms || poll_interval_secs; }
  static constexpr std::string_view kRecordName = "PatchRuntime";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = PatchRuntime;
    return std::tuple{field<&R::max_turns>("maxTurns"), field<&R::timeout_ms>("timeoutMs"),
                      field<&R::poll_interval_secs>("pollIntervalSecs")};
  }
};

struct SubagentConfigPatch {
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> task_types;
  std::optional<PatchRuntime> runtime;

  bool operator==(const SubagentConfigPatch&) const = default;
  static constexpr std::string_view kRecordName = "SubagentConfigPatch";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = SubagentConfigPatch;
    return std::tuple{field<&R::system_prompt>("systemPrompt"), field<&R::tools>("tools"),
                      field<&R::task_types>("taskTypes"), field<&R::runtime>("runtime")};
  }

  // The normalized patch, or every failure message in rule order.
  std::expected<SubagentConfigPatch, std::vector<std::string>> validate(
      SubAgentType target, const KnownTools* known) const;
  std::string render_preview(std::string_view agent_id, const SubAgentEntry& current) const;
};

// The data of the configuration tool's `propose_update` operation.
struct ProposeUpdateData {
  std::string agent_id;
  SubagentConfigPatch patch;
  std::optional<std::string> user_intent;

  static constexpr std::string_view kRecordName = "ProposeUpdateData";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = ProposeUpdateData;
    return std::tuple{field<&R::agent_id>("agent_id").required(),
                      field<&R::patch>("patch").required(), field<&R::user_intent>("user_intent")};
  }
};

struct ApplyOutcome {
  bool system_prompt = false;
  bool tools = false;
  bool task_types = false;
  bool runtime = false;

  bool any() const { return system_prompt || tools || task_types || runtime; }
  bool operator==(const ApplyOutcome&) const = default;
};

// Applies a validated patch to the entry in place. The caller holds the
// orchestrator's exclusive access to the entry. Idempotent.
ApplyOutcome apply_patch_to_entry(SubAgentEntry& entry, const SubagentConfigPatch& patch);

}  // namespace nolva::agent::blueprint::patch
