#pragma once

// Durable records of dispatched runs in the business database:
// - dispatch_results: one result per correlation id, so that a caller that stopped
//   waiting (or a plan step asking later) can still read it;
// - dispatch_checkpoints: the compressed working memory of a run that may be retried.
// Synchronous, one statement per call on the caller's connection (run on the blocking
// pool). Errors are thrown as db::DbError.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::dispatch::results {

enum class DispatchRunStatus : uint8_t { Ok, Partial, Failed, Cancelled };
std::string_view text_of(DispatchRunStatus s);
// One of the four texts, anything else Failed.
DispatchRunStatus status_from_str_or_failed(std::string_view text);

struct DispatchResult {
  std::string dispatch_id;
  std::string correlation_id;
  std::string agent_id;
  std::string task_type;
  DispatchRunStatus status = DispatchRunStatus::Ok;
  std::string summary;
  boost::json::value data;
  std::optional<std::string> error;
  uint64_t tokens_used = 0;
  int64_t elapsed_ms = 0;
  std::optional<std::string> task_id;
  std::optional<std::string> plan_step_id;
  int64_t finished_at = 0;
  std::optional<std::string> instruction;
  std::optional<std::string> caller_agent_id;
  std::optional<std::string> caller_context;
  std::optional<boost::json::value> task_snapshot;
};

// The first `max_chars` characters followed by "…(truncated)" when longer.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Insert, or replace every column but created_at of the row with that correlation id.
// The instruction is cut to 8000 characters, the caller context to 1000.
void upsert(db::Connection& conn, const DispatchResult& r);
// Damaged JSON reads back as null (data) or absent (snapshot); an unknown status as Failed.
std::optional<DispatchResult> find(db::Connection& conn, std::string_view correlation_id);

}  // namespace nolva::dispatch::results

namespace nolva::dispatch::checkpoints {

struct DispatchCheckpoint {
  std::string dispatch_id;
  std::string agent_id;
  std::string identity_id;
  int64_t turn_count = 0;
  std::vector<unsigned char> working_memory_blob;
  std::optional<std::string> suspend_reason;
  std::optional<std::string> suspend_payload;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
};

std::optional<DispatchCheckpoint> get(db::Connection& conn, std::string_view dispatch_id);
// created_at_ms keeps the first write's time; updated_at_ms is now.
void upsert(db::Connection& conn, const DispatchCheckpoint& c);
void remove(db::Connection& conn, std::string_view dispatch_id);
// Deletes checkpoints last written before `cutoff_ms`; the number deleted.
int64_t delete_older_than(db::Connection& conn, int64_t cutoff_ms);

}  // namespace nolva::dispatch::checkpoints
