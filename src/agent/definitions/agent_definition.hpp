#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/definitions/conversation_kind.hpp"
#include "agent/definitions/json_codecs.hpp"
#include "agent/definitions/neighbour_types.hpp"

// The declarative record of one agent: identity, kind, prompt, model role,
// tool and skill whitelists, subscriptions, run-time limits, hooks, approval
// policy and conversation configuration. The same JSON form serves the
// built-in definitions, the user's definition files and files written back
// after an approved change.
namespace nolva::agent::definition {

enum class AgentKind : std::uint8_t { Main, OneShot, Resident };
inline constexpr std::array<std::string_view, 4> kAgentKindReadNames = {"main", "one_shot", "task",
                                                                        "resident"};
inline constexpr std::array<AgentKind, 4> kAgentKindReadValues = {
    AgentKind::Main, AgentKind::OneShot, AgentKind::OneShot, AgentKind::Resident};
inline constexpr std::array<std::string_view, 3> kAgentKindNames = {"main", "one_shot", "resident"};
std::string_view to_text(AgentKind k);

// Where the system prompt comes from: a file name or the text itself.
struct SystemPromptSpec {
  struct File {
    std::string file;
    bool operator==(const File&) const = default;
  };
  struct Inline {
    std::string text;
    bool operator==(const Inline&) const = default;
  };
  std::variant<File, Inline> value = Inline{};

  bool operator==(const SystemPromptSpec&) const = default;
  static SystemPromptSpec file(std::string name) { return {File{std::move(name)}}; }
  static SystemPromptSpec inline_text(std::string text) { return {Inline{std::move(text)}}; }

  // Inline: the text unchanged. File: read from `base_dir` joined with the
  // file name; without a base directory this fails.
  std::expected<std::string, std::string> resolve(
      const std::optional<std::filesystem::path>& base_dir) const;
};

struct ModelSpec {
  ModelRole role = ModelRole::Chat;
  std::vector<ModelRole> fallbacks;

  bool operator==(const ModelSpec&) const = default;
  static constexpr std::string_view kRecordName = "ModelSpec";
  static constexpr auto record_fields();
};

struct RuntimeSpec {
  std::uint64_t max_turns = 10;
  std::uint64_t timeout_ms = 120000;
  bool auto_restart = false;
  std::optional<std::uint64_t> poll_interval_secs;
  std::uint64_t worker_count = 2;
  std::uint64_t slot_capacity = 10;
  // "task" exactly (case-sensitive) is queue mode; any other text is
  // conversation mode.
  std::string dispatch_mode = "conversation";
  bool approve_writes = false;

  bool operator==(const RuntimeSpec&) const = default;
  bool is_task_mode() const { return dispatch_mode == "task"; }
  static constexpr std::string_view kRecordName = "RuntimeSpec";
  static constexpr auto record_fields();
};

struct AgentRpcSpec {
  bool enabled = true;
  std::uint64_t max_concurrent = 1;
  std::vector<std::string> intents;

  bool operator==(const AgentRpcSpec&) const = default;
  static constexpr std::string_view kRecordName = "AgentRpcSpec";
  static constexpr auto record_fields();
};

struct AgentDefinition {
  std::string id;
  std::uint32_t version = 1;
  std::string name;
  std::optional<std::string> description;
  AgentKind kind = AgentKind::OneShot;
  SystemPromptSpec system;
  ModelSpec model;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::vector<DispatchSubscription> subscriptions;
  AgentRpcSpec rpc;
  RuntimeSpec runtime;
  boost::json::object metadata;
  std::vector<HookBinding> hooks;
  ApprovalPolicy approval_policy;
  bool archived = false;
  std::optional<std::string> conversation_extends;
  std::optional<conversation_kind::ConversationOverrides> conversation;
  // The directory a user file was read from; never part of the JSON form.
  std::optional<std::filesystem::path> source_dir;

  bool operator==(const AgentDefinition&) const = default;
  static constexpr std::string_view kRecordName = "AgentDefinition";
  static constexpr auto record_fields();

  // Fails on a blank id or name; logs advisories that never fail.
  std::expected<void, std::string> validate() const;
  // The prompt text: inline, read relative to source_dir, or a built-in.
  std::expected<std::string, std::string> resolve_prompt() const;

  // Reads one definition from text holding one JSON object.
  static std::expected<AgentDefinition, std::string> from_json(std::string_view text);
  // The ordered JSON value with all 18 keys.
  boost::json::value to_json() const;
};

}  // namespace nolva::agent::definition

namespace nolva::util::json {

template <>
struct Codec<agent::definition::AgentKind>
    : agent::json::EnumCodec<agent::definition::AgentKind, agent::definition::kAgentKindReadNames,
                             agent::definition::kAgentKindReadValues,
                             agent::definition::kAgentKindNames> {};

template <>
struct Codec<agent::definition::SystemPromptSpec> {
  static std::string expecting() { return "untagged enum SystemPromptSpec"; }
  static void read(const boost::json::value& v, agent::definition::SystemPromptSpec& out,
                   Reader& r);
  static boost::json::value write(const agent::definition::SystemPromptSpec& s, Writer&);
};

}  // namespace nolva::util::json

namespace nolva::agent::definition {

constexpr auto ModelSpec::record_fields() {
  using namespace util::json;
  using R = ModelSpec;
  return std::tuple{field<&R::role>("role").required(), field<&R::fallbacks>("fallbacks")};
}

constexpr auto RuntimeSpec::record_fields() {
  using namespace util::json;
  using R = RuntimeSpec;
  return std::tuple{field<&R::max_turns>("max_turns"),
                    field<&R::timeout_ms>("timeout_ms"),
                    field<&R::auto_restart>("auto_restart"),
                    field<&R::poll_interval_secs>("poll_interval_secs"),
                    field<&R::worker_count>("worker_count"),
                    field<&R::slot_capacity>("slot_capacity"),
                    field<&R::dispatch_mode>("dispatch_mode"),
                    field<&R::approve_writes>("approve_writes")};
}

constexpr auto AgentRpcSpec::record_fields() {
  using namespace util::json;
  using R = AgentRpcSpec;
  return std::tuple{field<&R::enabled>("enabled"), field<&R::max_concurrent>("maxConcurrent"),
                    field<&R::intents>("intents")};
}

constexpr auto AgentDefinition::record_fields() {
  using namespace util::json;
  using R = AgentDefinition;
  return std::tuple{field<&R::id>("id").required(),
                    field<&R::version>("version"),
                    field<&R::name>("name").required(),
                    field<&R::description>("description"),
                    field<&R::kind>("kind").required(),
                    field<&R::system>("system").required(),
                    field<&R::model>("model"),
                    field<&R::tools>("tools"),
                    field<&R::skills>("skills"),
                    field<&R::subscriptions>("subscriptions"),
                    field<&R::rpc>("rpc"),
                    field<&R::runtime>("runtime"),
                    field<&R::metadata, agent::json::RawObject>("metadata"),
                    field<&R::hooks>("hooks"),
                    field<&R::approval_policy>("approval_policy"),
                    field<&R::archived>("archived"),
                    field<&R::conversation_extends>("conversation_extends"),
                    field<&R::conversation>("conversation")};
}

}  // namespace nolva::agent::definition
