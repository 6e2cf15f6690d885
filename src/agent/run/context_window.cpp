#include "agent/run/context_window.hpp"

#include <algorithm>

#include "db/conversations.hpp"
#include "util/json.hpp"

namespace nolva::agent::context_window {

namespace bj = boost::json;

namespace {

std::uint64_t non_negative(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

std::vector<BreakdownItem> items(const bj::object& o, std::string_view key) {
  std::vector<BreakdownItem> out;
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    const auto* item = e.if_object();
    const auto* label = item ? item->if_contains("label") : nullptr;
    if (!label || !label->is_string()) continue;
    out.push_back(BreakdownItem{std::string(label->get_string()), non_negative(*item, "tokens")});
  }
  return out;
}

bj::array items_json(const std::vector<BreakdownItem>& list) {
  bj::array a;
  for (const auto& i : list) a.push_back(bj::object{{"label", i.label}, {"tokens", i.tokens}});
  return a;
}

}  // namespace

ContextWindowSnapshot ContextWindowSnapshot::build(
    std::string_view conversation_id, std::string_view agent_def_id, std::string model,
    std::string role, std::uint64_t context_window, std::uint64_t used_tokens,
    std::uint64_t uncompacted_tokens, std::optional<ContextBreakdown> breakdown,
    std::uint64_t turn_count, std::uint64_t session_used, std::uint64_t last_prompt,
    std::uint64_t last_completion, std::int64_t at_ms) {
  ContextWindowSnapshot s;
  s.conversation_id = conversation_id;
  s.agent_def_id = agent_def_id;
  s.model = std::move(model);
  s.role = std::move(role);
  s.context_window = context_window;
  s.used_tokens = used_tokens;
  const float window = static_cast<float>(std::max<std::uint64_t>(context_window, 1));
  s.pct = std::min(static_cast<float>(used_tokens) / window, 1.0f);
  s.last_turn = TurnDelta{last_prompt, last_completion};
  s.breakdown = std::move(breakdown);
  const std::uint64_t threshold = context_window * 3 / 4;
  if (context_window != 0) s.compaction.token_threshold = threshold;
  s.compaction.uncompacted_tokens = uncompacted_tokens;
  s.compaction.will_compact_soon = threshold < uncompacted_tokens || turn_count > 50;
  s.session_used = session_used;
  s.turn_count = turn_count;
  s.at_ms = at_ms;
  return s;
}

std::optional<ContextBreakdown> ContextWindowSnapshot::breakdown_from_metadata(
    const std::unordered_map<std::string, bj::value>& metadata, std::uint64_t history_tokens) {
  const auto it = metadata.find("_ctx_breakdown");
  if (it == metadata.end()) return std::nullopt;
  ContextBreakdown b;
  b.history = history_tokens;
  const auto* o = it->second.if_object();
  if (!o) return b;
  b.system = non_negative(*o, "system");
  b.tools = non_negative(*o, "tools");
  b.skills = non_negative(*o, "skills");
  b.memory = non_negative(*o, "memory");
  b.system_items = items(*o, "systemItems");
  b.tools_items = items(*o, "toolsItems");
  b.skills_items = items(*o, "skillsItems");
  b.memory_items = items(*o, "memoryItems");
  return b;
}

std::optional<ContextWindowSnapshot> ContextWindowSnapshot::from_db(
    const db::DbPool& pool, const runner::TurnModel& router, std::string_view conversation_id,
    const std::string& role, std::int64_t at_ms) {
  const auto conv = db::conversations::get_conversation(pool, conversation_id);
  if (!conv) return std::nullopt;
  const auto w = router.context_window_for_role(role);
  if (!w || *w == 0) return std::nullopt;
  auto count = [](auto f) -> std::uint64_t {
    try {
      const std::int64_t v = f();
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    } catch (const std::exception&) {
      return 0;
    }
  };
  const std::uint64_t u = count([&] {
    return db::conversations::estimate_uncompacted_tokens(pool, conversation_id,
                                                          conv->last_compacted_seq);
  });
  const std::uint64_t n = count([&] {
    return db::conversations::count_uncompacted_messages(pool, conversation_id,
                                                         conv->last_compacted_seq);
  });
  return build(conversation_id, "main", router.model_name_for_role(role).value_or(role), role, *w,
               u, u, std::nullopt, n, u, 0, 0, at_ms);
}

bj::object ContextWindowSnapshot::to_json() const {
  bj::object o;
  o["conversationId"] = conversation_id;
  o["agentDefId"] = agent_def_id;
  o["model"] = model;
  o["role"] = role;
  o["contextWindow"] = context_window;
  o["usedTokens"] = used_tokens;
  // Single precision printed as itself (0.7f → 0.7) by the project's serializer.
  o["pct"] = util::json::float_as_double(pct);
  o["lastTurn"] = bj::object{{"prompt", last_turn.prompt}, {"completion", last_turn.completion}};
  if (breakdown) {
    bj::object b{{"system", breakdown->system},
                 {"history", breakdown->history},
                 {"tools", breakdown->tools},
                 {"skills", breakdown->skills},
                 {"memory", breakdown->memory}};
    const std::pair<const char*, const std::vector<BreakdownItem>*> lists[] = {
        {"systemItems", &breakdown->system_items},
        {"toolsItems", &breakdown->tools_items},
        {"skillsItems", &breakdown->skills_items},
        {"memoryItems", &breakdown->memory_items}};
    for (const auto& [key, list] : lists) {
      if (!list->empty()) b[key] = items_json(*list);
    }
    o["breakdown"] = std::move(b);
  } else {
    o["breakdown"] = nullptr;
  }
  bj::object c;
  c["tokenThreshold"] =
      compaction.token_threshold ? bj::value(*compaction.token_threshold) : bj::value(nullptr);
  c["uncompactedTokens"] = compaction.uncompacted_tokens;
  c["willCompactSoon"] = compaction.will_compact_soon;
  c["lastCompactedSeq"] = compaction.last_compacted_seq;
  o["compaction"] = std::move(c);
  o["sessionUsed"] = session_used;
  o["turnCount"] = turn_count;
  o["atMs"] = at_ms;
  return o;
}

}  // namespace nolva::agent::context_window
