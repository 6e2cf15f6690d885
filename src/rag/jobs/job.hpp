#pragma once

// An ingest job (one row of rag_ingest_jobs), its enumerations and error record, and the
// two progress messages the queue sends to the front-end. Plain values; the text forms
// below are the stored strings and the JSON strings alike.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::rag::jobs {

enum class IngestJobStatus { kQueued, kRunning, kCompleted, kFailed, kCancelled, kBlocked };
enum class IngestJobStage { kQueued, kParsing, kChunking, kEmbedding, kExtracting, kMerging, kDone };
enum class TaskType { kPipeline, kParse, kExtract, kEmbed, kAggregate, kExtractServices };

std::string_view to_text(IngestJobStatus v);
std::string_view to_text(IngestJobStage v);
std::string_view to_text(TaskType v);

// Exact, case-sensitive; anything else reads as the first value (queued, queued,
// pipeline). Never fails.
IngestJobStatus status_from_db(std::string_view text);
IngestJobStage stage_from_db(std::string_view text);
TaskType task_type_from_db(std::string_view text);

bool is_terminal(IngestJobStatus s);

struct IngestJobError {
  IngestJobStage stage = IngestJobStage::kQueued;
  std::string message;
  bool retryable = false;

  boost::json::object to_json() const;
  // Needs `stage` (one of the stage texts) and `message`; `retryable` defaults to false.
  static std::optional<IngestJobError> from_json(const boost::json::value& v);
  // The stored column form; none reads back from text that is not a valid error.
  static std::optional<IngestJobError> from_db(std::string_view text);
};

struct IngestJob {
  std::string id;
  std::optional<std::string> batch_id;
  std::string source_type;
  std::optional<std::string> source_path;
  std::optional<std::uint64_t> source_size;
  std::optional<std::string> source_hash;
  std::optional<std::string> display_path;
  std::optional<std::string> document_id;
  std::optional<std::string> vault_file_id;
  IngestJobStatus status = IngestJobStatus::kQueued;
  IngestJobStage stage = IngestJobStage::kQueued;
  std::uint8_t stage_progress = 0;
  std::uint8_t total_progress = 0;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<IngestJobError> error;
  std::optional<boost::json::value> options;
  std::optional<boost::json::value> result;
  TaskType task_type = TaskType::kPipeline;
  std::optional<std::string> parent_job_id;
  std::optional<boost::json::value> payload;
  std::optional<std::string> payload_hash;
  std::uint32_t child_total = 0;
  std::uint32_t child_done = 0;
  std::uint32_t child_failed = 0;

  // All 29 keys in declaration order; absent values are null.
  boost::json::object to_json() const;
};

struct IngestJobProgress {
  std::string job_id;
  std::optional<std::string> batch_id;
  std::optional<std::string> display_path;
  std::optional<std::string> vault_file_id;
  IngestJobStatus status = IngestJobStatus::kQueued;
  IngestJobStage stage = IngestJobStage::kQueued;
  std::uint8_t stage_progress = 0;
  std::uint8_t total_progress = 0;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> eta_ms;
  std::optional<std::string> message;
  std::optional<IngestJobError> error;

  static IngestJobProgress of(const IngestJob& job);
  boost::json::object to_json() const;
};

struct BatchProgress {
  std::string batch_id;
  std::uint32_t total = 0, queued = 0, running = 0, completed = 0, failed = 0, cancelled = 0;
  std::uint8_t total_progress = 0;
  std::optional<std::uint64_t> eta_ms;
  std::int64_t updated_at = 0;

  // Figures over the batch's jobs at `now_ms`; none for an empty list.
  static std::optional<BatchProgress> compute(std::string_view batch_id,
                                              const std::vector<IngestJob>& jobs,
                                              std::int64_t now_ms);
  boost::json::object to_json() const;
};

// {"type": <type>, "payload": <record>} as the WebSocket carries them.
boost::json::object ws_message(std::string_view type, boost::json::object payload);

}  // namespace nolva::rag::jobs
