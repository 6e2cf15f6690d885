#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/definitions/agent_definition.hpp"
#include "agent/definitions/json_codecs.hpp"
#include "agent/definitions/neighbour_types.hpp"

// The main agent's proposal of a new sub-agent: read from a tool call,
// validated (every rule, every message), previewed for the user, stored in an
// approval request and, once approved, turned into an agent definition.
namespace nolva::agent::blueprint {

using KnownTools = std::set<std::string, std::less<>>;

enum class BlueprintKind : std::uint8_t { OneShot, Resident };
inline constexpr std::array<std::string_view, 4> kBlueprintKindReadNames = {"one_shot", "task",
                                                                            "reactive", "resident"};
inline constexpr std::array<BlueprintKind, 4> kBlueprintKindReadValues = {
    BlueprintKind::OneShot, BlueprintKind::OneShot, BlueprintKind::Resident,
    BlueprintKind::Resident};
inline constexpr std::array<std::string_view, 2> kBlueprintKindNames = {"one_shot", "resident"};

// The validation limits shared with configuration patches.
inline constexpr std::uint64_t kMaxTurnsLimit = 30;
inline constexpr std::uint64_t kTimeoutMinMs = 1000;
inline constexpr std::uint64_t kTimeoutMaxMs = 1200000;
inline constexpr std::uint64_t kPollMinSecs = 5;
inline constexpr std::uint64_t kPollMaxSecs = 86400;
inline constexpr std::size_t kPromptMinChars = 50;
inline constexpr std::size_t kPromptMaxChars = 8000;
inline constexpr std::array<std::string_view, 4> kForbiddenTools = {
    "subagent_ops", "subagent_blueprint", "subagent_config", "approval_ops"};

// The part of a tool whitelist entry before its first ":", trimmed.
std::string tool_basename(std::string_view tool);
// `["a", "b"]` as the messages quote lists of names.
std::string quoted_list(std::span<const std::string_view> names);

}  // namespace nolva::agent::blueprint

namespace nolva::util::json {
template <>
struct Codec<agent::blueprint::BlueprintKind>
    : agent::json::EnumCodec<
          agent::blueprint::BlueprintKind, agent::blueprint::kBlueprintKindReadNames,
          agent::blueprint::kBlueprintKindReadValues, agent::blueprint::kBlueprintKindNames> {};
}  // namespace nolva::util::json

namespace nolva::agent::blueprint {

struct BlueprintRuntime {
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> poll_interval_secs;

  bool operator==(const BlueprintRuntime&) const = default;
  static constexpr std::string_view kRecordName = "BlueprintRuntime";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = BlueprintRuntime;
    return std::tuple{field<&R::max_turns>("maxTurns"), field<&R::timeout_ms>("timeoutMs"),
                      field<&R::poll_interval_secs>("pollIntervalSecs")};
  }
};

struct BlueprintSpec {
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  BlueprintKind kind = BlueprintKind::Resident;
  std::string system_prompt;
  ModelRole model_role = ModelRole::Chat;
  std::vector<std::string> tools;
  std::vector<std::string> task_types;
  BlueprintRuntime runtime;
  std::uint64_t rpc_max_concurrent = 1;
  bool ephemeral = false;

  bool operator==(const BlueprintSpec&) const = default;
  static constexpr std::string_view kRecordName = "BlueprintSpec";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = BlueprintSpec;
    return std::tuple{field<&R::slug>("slug").required(),
                      field<&R::name>("name").required(),
                      field<&R::description>("description"),
                      field<&R::kind>("kind").required(),
                      field<&R::system_prompt>("systemPrompt").required(),
                      field<&R::model_role>("modelRole"),
                      field<&R::tools>("tools").required(),
                      field<&R::task_types>("taskTypes"),
                      field<&R::runtime>("runtime"),
                      field<&R::rpc_max_concurrent>("rpcMaxConcurrent"),
                      field<&R::ephemeral>("ephemeral")};
  }

  struct Validated;
  // Every rule runs; the result is the normalized blueprint with its agent id,
  // or all failure messages in rule order.
  std::expected<Validated, std::vector<std::string>> validate(std::string_view identity_id,
                                                              const KnownTools* known) const;
  std::string render_preview(std::string_view agent_id) const;
  definition::AgentDefinition to_agent_definition(std::string_view agent_id) const;
};

struct BlueprintSpec::Validated {
  BlueprintSpec spec;  // normalized
  std::string agent_id;
};

// The per-tool and per-task-type checks shared with configuration patches;
// each appends its messages to `out`.
void check_tools(const std::vector<std::string>& tools, const KnownTools* known,
                 std::string_view forbidden_reason, std::vector<std::string>& out);
// Business task types: "rpc." is refused with `rpc_message`, anything but
// "internal." with the whitelist message ending in `whitelist_reason`.
void check_task_types(const std::vector<std::string>& task_types, std::string_view rpc_message,
                      std::string_view whitelist_reason, std::vector<std::string>& out);
// "{key} 长度 {n} 不在 [lo, hi] 字符范围内" when the trimmed text's length is outside.
void check_length(std::string_view key, std::string_view value, std::size_t lo, std::size_t hi,
                  std::vector<std::string>& out);
void check_range(std::string_view key, std::uint64_t value, std::uint64_t lo, std::uint64_t hi,
                 std::vector<std::string>& out);
std::vector<std::string> trimmed_all(const std::vector<std::string>& list);

}  // namespace nolva::agent::blueprint
