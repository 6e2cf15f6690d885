#include "agent/definitions/conversation_kind.hpp"

#include <fmt/core.h>

#include "agent/definitions/text_rules.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"

namespace nolva::agent::conversation_kind {

namespace {

template <class Section>
const Section& pick(const std::optional<Section>& over, const Section& base) {
  return over ? *over : base;
}

}  // namespace

std::string_view variant_name(ReplayStrategy s) {
  switch (s) {
    case ReplayStrategy::Full:
      return "Full";
    case ReplayStrategy::Window:
      return "Window";
    case ReplayStrategy::SummaryOnly:
      return "SummaryOnly";
  }
  return "Full";
}

std::expected<void, std::string> ConversationKind::validate() const {
  if (text::is_blank(id)) return std::unexpected("ConversationKind.id is required");
  if (text::is_blank(display_name))
    return std::unexpected("ConversationKind.display_name is required");
  if (text::is_blank(when_to_use)) {
    return std::unexpected("ConversationKind.when_to_use is required (LLM 装配选预设依据它做判断)");
  }
  if (replay.strategy != ReplayStrategy::Full && !replay.window_size) {
    return std::unexpected(
        fmt::format("ConversationKind '{}': replay.strategy={} requires "
                    "replay.window_size",
                    id, variant_name(replay.strategy)));
  }
  return {};
}

EffectiveConversationConfig ConversationKind::merge(const ConversationOverrides* o) const {
  EffectiveConversationConfig base{id, version, lifecycle, replay, compaction, event_emission, ui};
  return o ? base.apply_overrides(*o) : base;
}

boost::json::object ConversationKind::to_summary() const {
  boost::json::object out;
  out.emplace("id", id);
  out.emplace("version", version);
  out.emplace("display_name", display_name);
  out.emplace("when_to_use", when_to_use);
  if (when_not_to_use) {
    out.emplace("when_not_to_use", *when_not_to_use);
  } else {
    out.emplace("when_not_to_use", nullptr);
  }
  boost::json::array ex;
  for (const auto& e : examples) ex.emplace_back(boost::json::string_view(e));
  out.emplace("examples", std::move(ex));
  out.emplace("preconditions", json::to_value(preconditions));
  return out;
}

std::pair<std::int64_t, std::string> EffectiveConversationConfig::freeze() const {
  // Writing these records cannot fail: every member has a JSON form.
  return {static_cast<std::int64_t>(kind_version), util::json::to_json_text(*this)};
}

EffectiveConversationConfig EffectiveConversationConfig::apply_overrides(
    const ConversationOverrides& o) const {
  return EffectiveConversationConfig{kind_id,
                                     kind_version,
                                     pick(o.lifecycle, lifecycle),
                                     pick(o.replay, replay),
                                     pick(o.compaction, compaction),
                                     pick(o.event_emission, event_emission),
                                     pick(o.ui, ui)};
}

std::expected<EffectiveConversationConfig, std::string> EffectiveConversationConfig::from_json(
    std::string_view text) {
  return json::read_text<EffectiveConversationConfig>(text);
}

}  // namespace nolva::agent::conversation_kind
