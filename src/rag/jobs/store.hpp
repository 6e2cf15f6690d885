#pragma once

// The persistent ingest job queue over the table rag_ingest_jobs of rag.db: the only code
// that reads and writes it.
//
// Invariants:
// - A job leaves "running" through exactly one finishing write. Every finishing write
//   (completion, failure, re-queueing, cancellation) is guarded by the status it expects,
//   and its affected-row count says whether it won; a cancel and a completion racing for
//   one job cannot both be stored, and a child finished twice is counted once.
// - Two claims never take one row: a claim is one BEGIN IMMEDIATE transaction.
// - A parent's counters and the release of its aggregate child change together.
//
// Thread-safety: cheap to copy; every call blocks and takes its own pooled connection
// (run it on the blocking pool). Failures are RagError: a query that fails is an error,
// never "no row".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "rag/jobs/job.hpp"

namespace nolva::rag::jobs {

struct ChildCounts {
  std::uint32_t child_total = 0;
  std::uint32_t child_done = 0;
  std::uint32_t child_failed = 0;
  bool aggregate_released = false;
  // Whether this call's write to the child was stored (the child was still running).
  bool applied = false;
};

class JobStore {
 public:
  // Makes the claim, child and de-duplication indexes when the file lacks them.
  explicit JobStore(db::DbPool pool);

  void insert(const IngestJob& job) const;
  // Inserts the children that are new (by id, and by parent + task type + payload hash),
  // then recounts the parent. Returns the rows inserted.
  std::uint64_t emit_children(std::string_view parent_id,
                              const std::vector<IngestJob>& children) const;

  // Due queued jobs by priority, then age; each becomes running with one more attempt.
  std::vector<IngestJob> claim_batch_by_type(std::optional<TaskType> task_type,
                                             std::uint32_t limit) const;
  std::optional<IngestJob> claim_next() const;

  // Finishing writes; each applies only to a running job and says whether it did.
  ChildCounts complete_child(std::string_view child_id, std::string_view parent_id,
                             const std::optional<boost::json::value>& result) const;
  ChildCounts fail_child(std::string_view child_id, std::string_view parent_id,
                         const IngestJobError& error, std::optional<std::int64_t> retry_at) const;
  bool mark_completed(std::string_view id, const std::optional<boost::json::value>& result) const;
  bool mark_failed(std::string_view id, const IngestJobError& error,
                   std::optional<std::int64_t> retry_at) const;
  // Cancels a job that is still queued, running or blocked; a finished job keeps its
  // outcome. Returns whether the row changed.
  bool mark_cancelled(std::string_view id) const;
  // Cancels the active direct children, then the job itself when it is active. Returns
  // the children cancelled.
  std::uint64_t cancel_cascade(std::string_view id) const;
  // A running job whose worker is stopping goes back to the queue, its attempt given
  // back. Whether the row changed.
  bool release_claim(std::string_view id) const;

  // At start-up: running rows back to queued, queued rows out of attempts failed for good
  // (quarantined), parents recounted and due aggregate children released.
  std::uint64_t recover_orphans() const;
  // A failed or cancelled job back to a fresh queued state; its children are removed
  // and its counters zeroed in the same transaction, so that its next run can emit them
  // again. Whether the job was reset.
  bool reset_for_retry(std::string_view id) const;

  // None only when no row has the id (or the row cannot be read).
  std::optional<IngestJob> get(std::string_view id) const;
  std::optional<IngestJob> find_latest_completed_by_display_path(std::string_view path) const;
  std::vector<IngestJob> list_active(std::int64_t limit) const;
  std::vector<IngestJob> list_recent(std::int64_t limit) const;
  std::vector<IngestJob> list_by_batch(std::string_view batch_id) const;
  std::vector<IngestJob> list_children(std::string_view parent_id) const;

  // Removes a finished job with its children and clears the vault files' link to it.
  std::uint64_t remove(std::string_view id) const;
  std::uint64_t delete_terminal() const;
  // Ids of the active jobs whose parent has finished: delete_terminal takes them along.
  std::vector<std::string> active_children_of_finished_parents() const;

  const db::DbPool& pool() const { return pool_; }

 private:
  db::DbPool pool_;
};

// The message a job gets when it is quarantined at start-up.
extern const std::string_view kQuarantineMessage;

}  // namespace nolva::rag::jobs
