#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/definitions/json_codecs.hpp"

// Conversation kinds: named presets of retention, replay, compaction, event
// emission and display, the per-agent overrides of them, and the effective
// configuration frozen into each conversation when it is created.
namespace nolva::agent::conversation_kind {

enum class ReplayStrategy : std::uint8_t { Full, Window, SummaryOnly };
inline constexpr std::array<std::string_view, 3> kReplayStrategyNames = {"full", "window",
                                                                         "summary_only"};
inline constexpr std::array<ReplayStrategy, 3> kReplayStrategyValues = {
    ReplayStrategy::Full, ReplayStrategy::Window, ReplayStrategy::SummaryOnly};
// The variant name used inside messages: "Full", "Window", "SummaryOnly".
std::string_view variant_name(ReplayStrategy s);

enum class CompactionStrategy : std::uint8_t { None, RollingSummary, FullSummary };
inline constexpr std::array<std::string_view, 3> kCompactionStrategyNames = {
    "none", "rolling_summary", "full_summary"};
inline constexpr std::array<CompactionStrategy, 3> kCompactionStrategyValues = {
    CompactionStrategy::None, CompactionStrategy::RollingSummary, CompactionStrategy::FullSummary};

}  // namespace nolva::agent::conversation_kind

namespace nolva::util::json {
template <>
struct Codec<agent::conversation_kind::ReplayStrategy>
    : agent::json::EnumCodec<agent::conversation_kind::ReplayStrategy,
                             agent::conversation_kind::kReplayStrategyNames,
                             agent::conversation_kind::kReplayStrategyValues,
                             agent::conversation_kind::kReplayStrategyNames> {};
template <>
struct Codec<agent::conversation_kind::CompactionStrategy>
    : agent::json::EnumCodec<agent::conversation_kind::CompactionStrategy,
                             agent::conversation_kind::kCompactionStrategyNames,
                             agent::conversation_kind::kCompactionStrategyValues,
                             agent::conversation_kind::kCompactionStrategyNames> {};
}  // namespace nolva::util::json

namespace nolva::agent::conversation_kind {

struct Preconditions {
  std::optional<std::string> peer_kind;
  bool needs_retention = false;

  bool operator==(const Preconditions&) const = default;
  static constexpr std::string_view kRecordName = "Preconditions";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = Preconditions;
    return std::tuple{field<&R::peer_kind>("peer_kind"),
                      field<&R::needs_retention>("needs_retention")};
  }
};

struct Lifecycle {
  std::uint32_t retention_days = 0;
  std::optional<std::uint32_t> archive_after_idle_days;

  bool operator==(const Lifecycle&) const = default;
  static constexpr std::string_view kRecordName = "Lifecycle";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = Lifecycle;
    return std::tuple{field<&R::retention_days>("retention_days").required(),
                      field<&R::archive_after_idle_days>("archive_after_idle_days")};
  }
};

struct ReplayPolicy {
  ReplayStrategy strategy = ReplayStrategy::Full;
  std::optional<std::uint32_t> window_size;
  std::vector<std::string> always_include_kinds;

  bool operator==(const ReplayPolicy&) const = default;
  static constexpr std::string_view kRecordName = "ReplayPolicy";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = ReplayPolicy;
    return std::tuple{field<&R::strategy>("strategy").required(),
                      field<&R::window_size>("window_size"),
                      field<&R::always_include_kinds>("always_include_kinds")};
  }
};

struct CompactionTrigger {
  std::optional<std::uint32_t> token_threshold;
  std::optional<std::uint32_t> turn_threshold;

  bool operator==(const CompactionTrigger&) const = default;
  static constexpr std::string_view kRecordName = "CompactionTrigger";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = CompactionTrigger;
    return std::tuple{field<&R::token_threshold>("token_threshold"),
                      field<&R::turn_threshold>("turn_threshold")};
  }
};

struct Compaction {
  CompactionTrigger trigger;
  CompactionStrategy strategy = CompactionStrategy::None;
  std::uint32_t keep_last_n = 0;

  bool operator==(const Compaction&) const = default;
  static constexpr std::string_view kRecordName = "Compaction";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = Compaction;
    return std::tuple{field<&R::trigger>("trigger").required(),
                      field<&R::strategy>("strategy").required(),
                      field<&R::keep_last_n>("keep_last_n").required()};
  }
};

struct EventEmission {
  std::optional<std::string> on_user_message;
  std::optional<std::string> on_assistant_reply;

  bool operator==(const EventEmission&) const = default;
  static constexpr std::string_view kRecordName = "EventEmission";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = EventEmission;
    return std::tuple{field<&R::on_user_message>("on_user_message"),
                      field<&R::on_assistant_reply>("on_assistant_reply")};
  }
};

struct UiHints {
  bool show_tool_use = true;
  std::optional<std::string> show_summary;

  bool operator==(const UiHints&) const = default;
  static constexpr std::string_view kRecordName = "UiHints";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = UiHints;
    return std::tuple{field<&R::show_tool_use>("show_tool_use"),
                      field<&R::show_summary>("show_summary")};
  }
};

// An agent's replacement of whole sections of its kind.
struct ConversationOverrides {
  std::optional<Lifecycle> lifecycle;
  std::optional<ReplayPolicy> replay;
  std::optional<Compaction> compaction;
  std::optional<EventEmission> event_emission;
  std::optional<UiHints> ui;

  bool operator==(const ConversationOverrides&) const = default;
  static constexpr std::string_view kRecordName = "ConversationOverrides";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = ConversationOverrides;
    return std::tuple{field<&R::lifecycle>("lifecycle"), field<&R::replay>("replay"),
                      field<&R::compaction>("compaction"),
                      field<&R::event_emission>("event_emission"), field<&R::ui>("ui")};
  }
};

// The configuration that governs one conversation. It owns copies of its
// sections and holds no reference to the kind or overrides it came from.
struct EffectiveConversationConfig {
  std::string kind_id;
  std::uint32_t kind_version = 1;
  Lifecycle lifecycle;
  ReplayPolicy replay;
  Compaction compaction;
  EventEmission event_emission;
  UiHints ui;

  bool operator==(const EffectiveConversationConfig&) const = default;
  static constexpr std::string_view kRecordName = "EffectiveConversationConfig";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = EffectiveConversationConfig;
    return std::tuple{field<&R::kind_id>("kind_id").required(),
                      field<&R::kind_version>("kind_version").required(),
                      field<&R::lifecycle>("lifecycle").required(),
                      field<&R::replay>("replay").required(),
                      field<&R::compaction>("compaction").required(),
                      field<&R::event_emission>("event_emission").required(),
                      field<&R::ui>("ui").required()};
  }

  // The pair stored in a conversation row: kind version and compact JSON.
  std::pair<std::int64_t, std::string> freeze() const;
  // A copy with every section the overrides hold replaced whole.
  EffectiveConversationConfig apply_overrides(const ConversationOverrides& o) const;
  // Reads a frozen text; only white space may follow the object.
  static std::expected<EffectiveConversationConfig, std::string> from_json(std::string_view text);
};

struct ConversationKind {
  std::string id;
  std::uint32_t version = 1;
  std::string display_name;
  std::string when_to_use;
  std::optional<std::string> when_not_to_use;
  std::vector<std::string> examples;
  Preconditions preconditions;
  Lifecycle lifecycle;
  ReplayPolicy replay;
  Compaction compaction;
  EventEmission event_emission;
  UiHints ui;

  bool operator==(const ConversationKind&) const = default;
  static constexpr std::string_view kRecordName = "ConversationKind";
  static constexpr auto record_fields() {
    using namespace util::json;
    using R = ConversationKind;
    return std::tuple{field<&R::id>("id").required(),
                      field<&R::version>("version"),
                      field<&R::display_name>("display_name").required(),
                      field<&R::when_to_use>("when_to_use").required(),
                      field<&R::when_not_to_use>("when_not_to_use"),
                      field<&R::examples>("examples"),
                      field<&R::preconditions>("preconditions"),
                      field<&R::lifecycle>("lifecycle").required(),
                      field<&R::replay>("replay").required(),
                      field<&R::compaction>("compaction").required(),
                      field<&R::event_emission>("event_emission"),
                      field<&R::ui>("ui")};
  }

  // Success, or the message of the first rule that fails.
  std::expected<void, std::string> validate() const;
  EffectiveConversationConfig merge(const ConversationOverrides* overrides) const;
  boost::json::object to_summary() const;
};

}  // namespace nolva::agent::conversation_kind
