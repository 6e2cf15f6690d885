#pragma once

// Read-only routes under "/api/conversations": a conversation's stored rows as they
// are, the conversations an agent leads, and per-agent run statistics.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "db/sqlite.hpp"

namespace nolva::api::conversation_raw {

struct AgentRuntimeSummary {
  std::string agent_id;
  std::int64_t total_turns = 0;
  std::optional<std::int64_t> last_event_at;
  std::int64_t conversation_count = 0;
  std::int64_t total_tokens = 0;
};

// One summary per id, in the order given (duplicates repeated). Throws DbError.
std::vector<AgentRuntimeSummary> compute_runtime_summaries(db::Connection& conn,
                                                           const std::vector<std::string>& ids);

// `agent_ids` split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> split_agent_ids(std::string_view text);

Router routes();

}  // namespace nolva::api::conversation_raw
