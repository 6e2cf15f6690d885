#include "rag/jobs/job.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>

namespace nolva::rag::jobs {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kStatus = {"queued",    "running",   "completed",
                                                     "failed",    "cancelled", "blocked"};
constexpr std::array<std::string_view, 7> kStage = {"queued",     "parsing", "chunking", "embedding",
                                                    "extracting", "merging", "done"};
constexpr std::array<std::string_view, 6> kTask = {"pipeline", "parse",     "extract",
                                                   "embed",    "aggregate", "extract_services"};

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <typename T>
bj::value or_null(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

std::string_view to_text(IngestJobStatus v) { return kStatus[static_cast<std::size_t>(v)]; }
std::string_view to_text(IngestJobStage v) { return kStage[static_cast<std::size_t>(v)]; }
std::string_view to_text(TaskType v) { return kTask[static_cast<std::size_t>(v)]; }

IngestJobStatus status_from_db(std::string_view text) {
  return lookup<IngestJobStatus>(kStatus, text).value_or(IngestJobStatus::kQueued);
}
IngestJobStage stage_from_db(std::string_view text) {
  return lookup<IngestJobStage>(kStage, text).value_or(IngestJobStage::kQueued);
}
TaskType task_type_from_db(std::string_view text) {
  return lookup<TaskType>(kTask, text).value_or(TaskType::kPipeline);
}

bool is_terminal(IngestJobStatus s) {
  return s == IngestJobStatus::kCompleted || s == IngestJobStatus::kFailed ||
         s == IngestJobStatus::kCancelled;
}

bj::object IngestJobError::to_json() const {
  return bj::object{{"stage", to_text(stage)}, {"message", message}, {"retryable", retryable}};
}

std::optional<IngestJobError> IngestJobError::from_json(const bj::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* stage = o->if_contains("stage");
  const auto* message = o->if_contains("message");
  if (stage == nullptr || !stage->is_string() || message == nullptr || !message->is_string())
    return std::nullopt;
  const auto parsed = lookup<IngestJobStage>(kStage, stage->get_string());
  if (!parsed) return std::nullopt;
  bool retryable = false;
  if (const auto* r = o->if_contains("retryable")) {
    if (!r->is_bool()) return std::nullopt;
    retryable = r->get_bool();
  }
  return IngestJobError{*parsed, std::string(message->get_string()), retryable};
}

std::optional<IngestJobError> IngestJobError::from_db(std::string_view text) {
  boost::system::error_code ec;
  const auto v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return from_json(v);
}

bj::object IngestJob::to_json() const {
  bj::object o;
  o["id"] = id;
  o["batch_id"] = or_null(batch_id);
  o["source_type"] = source_type;
  o["source_path"] = or_null(source_path);
  o["source_size"] = or_null(source_size);
  o["source_hash"] = or_null(source_hash);
  o["display_path"] = or_null(display_path);
  o["document_id"] = or_null(document_id);
  o["vault_file_id"] = or_null(vault_file_id);
  o["status"] = to_text(status);
  o["stage"] = to_text(stage);
  o["stage_progress"] = stage_progress;
  o["total_progress"] = total_progress;
  o["attempts"] = attempts;
  o["max_attempts"] = max_attempts;
  o["priority"] = priority;
  o["created_at"] = created_at;
  o["started_at"] = or_null(started_at);
  o["finished_at"] = or_null(finished_at);
  o["error"] = error ? bj::value(error->to_json()) : bj::value(nullptr);
  o["options"] = options ? *options : bj::value(nullptr);
  o["result"] = result ? *result : bj::value(nullptr);
  o["task_type"] = to_text(task_type);
  o["parent_job_id"] = or_null(parent_job_id);
  o["payload"] = payload ? *payload : bj::value(nullptr);
  o["payload_hash"] = or_null(payload_hash);
  o["child_total"] = child_total;
  o["child_done"] = child_done;
  o["child_failed"] = child_failed;
  return o;
}

IngestJobProgress IngestJobProgress::of(const IngestJob& job) {
  IngestJobProgress p;
  p.job_id = job.id;
  p.batch_id = job.batch_id;
  p.display_path = job.display_path;
  p.vault_file_id = job.vault_file_id;
  p.status = job.status;
  p.stage = job.stage;
  p.stage_progress = job.stage_progress;
  p.total_progress = job.total_progress;
  p.attempts = job.attempts;
  p.error = job.error;
  return p;
}

bj::object IngestJobProgress::to_json() const {
  bj::object o;
  o["job_id"] = job_id;
  o["batch_id"] = or_null(batch_id);
  o["display_path"] = or_null(display_path);
  if (vault_file_id) o["vault_file_id"] = *vault_file_id;
  o["status"] = to_text(status);
  o["stage"] = to_text(stage);
  o["stage_progress"] = stage_progress;
  o["total_progress"] = total_progress;
  o["attempts"] = attempts;
  if (eta_ms) o["eta_ms"] = *eta_ms;
  if (message) o["message"] = *message;
  if (error) o["error"] = error->to_json();
  return o;
}

std::optional<BatchProgress> BatchProgress::compute(std::string_view batch_id,
                                                    const std::vector<IngestJob>& jobs,
                                                    std::int64_t now_ms) {
  if (jobs.empty()) return std::nullopt;
  BatchProgress b;
  b.batch_id = std::string(batch_id);
  b.total = static_cast<std::uint32_t>(jobs.size());
  std::uint64_t sum = 0;
  std::optional<std::int64_t> start;
  for (const auto& j : jobs) {
    switch (j.status) {
      case IngestJobStatus::kQueued: ++b.queued; break;
      case IngestJobStatus::kCompleted: ++b.completed; break;
      case IngestJobStatus::kFailed: ++b.failed; break;
      case IngestJobStatus::kCancelled: ++b.cancelled; break;
      default: ++b.running; break;
    }
    sum += j.total_progress;
    if (j.started_at) start = start ? std::min(*start, *j.started_at) : *j.started_at;
  }
  b.total_progress = static_cast<std::uint8_t>(sum / jobs.size());
  b.updated_at = now_ms;
  if (start && b.total_progress > 0 && b.total_progress < 100) {
    const std::uint64_t elapsed = now_ms > *start ? static_cast<std::uint64_t>(now_ms - *start) : 0;
    b.eta_ms = (100 - std::uint64_t{b.total_progress}) * elapsed / b.total_progress;
  }
  return b;
}

bj::object BatchProgress::to_json() const {
  bj::object o;
  o["batch_id"] = batch_id;
  o["total"] = total;
  o["queued"] = queued;
  o["running"] = running;
  o["completed"] = completed;
  o["failed"] = failed;
  o["cancelled"] = cancelled;
  o["total_progress"] = total_progress;
  if (eta_ms) o["eta_ms"] = *eta_ms;
  o["updated_at"] = updated_at;
  return o;
}

bj::object ws_message(std::string_view type, bj::object payload) {
  return bj::object{{"type", type}, {"payload", std::move(payload)}};
}

}  // namespace nolva::rag::jobs
