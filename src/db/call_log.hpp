#pragma once

// The call log of the business database (table agent_call_log): one row per model call
// and one per tool call, written after the call ended, in batches, never changed
// afterwards. Synchronous: run on a thread that may block.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::db::agent_call_log {

inline constexpr std::string_view kLlm = "llm";
inline constexpr std::string_view kTool = "tool";

// One row to write (the table assigns the id). Members in column order. Model-only
// members stay absent or zero in tool records and the other way round.
struct AgentCallRecord {
  int64_t created_at_ms = 0;
  std::string_view kind = kLlm;
  std::string caller_kind = "unknown";
  int64_t duration_ms = 0;
  std::string status = "completed";
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> error;
  std::optional<std::string> model;
  std::optional<std::string> via;
  std::optional<std::string> role;
  bool stream = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t sum_tokens = 0;
  std::optional<std::string> tool_name;
  std::optional<std::string> sub_op;
  std::optional<std::string> error_kind;
  int64_t input_size = 0;
  int64_t output_size = 0;

  // Fresh records stamped now: caller "unknown", status "completed", the rest empty.
  static AgentCallRecord new_llm();
  static AgentCallRecord new_tool();

  bool operator==(const AgentCallRecord&) const = default;
};

// Writes every record or none, in one transaction; an empty batch touches nothing.
// Throws DbError (after rolling back) on the first failure.
void insert_many(Connection& conn, std::span<const AgentCallRecord> records);

// The totals of a window or of one dispatch.
struct OverallSummary {
  int64_t llm_calls = 0;
  int64_t llm_calls_completed = 0;
  int64_t llm_input_tokens = 0;
  int64_t llm_output_tokens = 0;
  int64_t llm_sum_tokens = 0;
  int64_t tool_calls = 0;
  int64_t tool_completed = 0;
  int64_t tool_failed = 0;
  int64_t total_duration_ms = 0;
  bool operator==(const OverallSummary&) const = default;
};

// Token sums count completed model calls only; "failed" includes "panicked".
OverallSummary overall_summary(Connection& conn, int64_t since_ms);
OverallSummary summary_for_dispatch(Connection& conn, std::string_view dispatch_id);

struct DailyPoint {
  std::string day;  // UTC "YYYY-MM-DD"
  int64_t llm_calls = 0;
  int64_t llm_tokens = 0;
  int64_t tool_calls = 0;
  bool operator==(const DailyPoint&) const = default;
};
struct ToolSummary {
  std::optional<std::string> tool_name;
  int64_t calls = 0, completed = 0, failed = 0, total_duration_ms = 0, avg_duration_ms = 0;
  bool operator==(const ToolSummary&) const = default;
};
struct AgentSummary {
  std::optional<std::string> agent_id;
  int64_t llm_calls = 0, tool_calls = 0, llm_tokens = 0;
  bool operator==(const AgentSummary&) const = default;
};
struct ModelSummary {
  std::optional<std::string> model, via, role;
  int64_t calls = 0, input_tokens = 0, output_tokens = 0, sum_tokens = 0;
  bool operator==(const ModelSummary&) const = default;
};
struct CallerSummary {
  std::string caller_kind;
  int64_t llm_calls = 0, tool_calls = 0, llm_tokens = 0, failed_calls = 0;
  bool operator==(const CallerSummary&) const = default;
};

// The window summaries (rows with created_at_ms >= since_ms). Days ascend; the other
// lists are ordered by their main count or token sum, descending; a missing name forms
// its own group. Models with no tokens are left out.
std::vector<DailyPoint> daily_trend(Connection& conn, int64_t since_ms);
// Input plus output tokens of every model call filed under the conversation.
int64_t conversation_tokens(Connection& conn, std::string_view conversation_id);
std::vector<ToolSummary> summary_by_tool(Connection& conn, int64_t since_ms);
std::vector<AgentSummary> summary_by_agent(Connection& conn, int64_t since_ms);
std::vector<ModelSummary> summary_by_model(Connection& conn, int64_t since_ms);
std::vector<CallerSummary> summary_by_caller(Connection& conn, int64_t since_ms);

}  // namespace nolva::db::agent_call_log
