#pragma once

// What the front-end shows about a conversation's use of the model's context window:
// tokens used, distance to the in-run compaction trigger and a breakdown by source.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/run/model.hpp"
#include "db/pool.hpp"

namespace nolva::agent::context_window {

struct TurnDelta {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

struct BreakdownItem {
  std::string label;
  std::uint64_t tokens = 0;
};

struct ContextBreakdown {
  std::uint64_t system = 0, history = 0, tools = 0, skills = 0, memory = 0;
  std::vector<BreakdownItem> system_items, tools_items, skills_items, memory_items;
};

struct CompactionHeadroom {
  std::optional<std::uint64_t> token_threshold;  // absent for a zero window
  std::uint64_t uncompacted_tokens = 0;
  bool will_compact_soon = false;
  std::int64_t last_compacted_seq = 0;
};

// An immutable value; copies are deep.
struct ContextWindowSnapshot {
  std::string conversation_id;
  std::string agent_def_id;
  std::string model;
  std::string role;
  std::uint64_t context_window = 0;
  std::uint64_t used_tokens = 0;
  float pct = 0.0f;
  TurnDelta last_turn;
  std::optional<ContextBreakdown> breakdown;
  CompactionHeadroom compaction;
  std::uint64_t session_used = 0;
  std::uint64_t turn_count = 0;
  std::int64_t at_ms = 0;

  // Derives "pct" (capped at 1; a zero window counts as 1) and the headroom, with the
  // same trigger rule as in-run compaction.
  static ContextWindowSnapshot build(std::string_view conversation_id,
                                     std::string_view agent_def_id, std::string model,
                                     std::string role, std::uint64_t context_window,
                                     std::uint64_t used_tokens, std::uint64_t uncompacted_tokens,
                                     std::optional<ContextBreakdown> breakdown,
                                     std::uint64_t turn_count, std::uint64_t session_used,
                                     std::uint64_t last_prompt, std::uint64_t last_completion,
                                     std::int64_t at_ms);

  // From the stored conversation; nothing for an unknown conversation or a role
  // without a window. Blocking (SQLite): call it on the blocking pool.
  static std::optional<ContextWindowSnapshot> from_db(const db::DbPool& pool,
                                                      const runner::TurnModel& router,
                                                      std::string_view conversation_id,
                                                      const std::string& role, std::int64_t at_ms);

  // The "_ctx_breakdown" the last turn left in the run's metadata, with `history`.
  static std::optional<ContextBreakdown> breakdown_from_metadata(
      const std::unordered_map<std::string, boost::json::value>& metadata,
      std::uint64_t history_tokens);

  // Keys in field order, camelCase; empty item lists are left out.
  boost::json::object to_json() const;
};

}  // namespace nolva::agent::context_window
