#include "rag/jobs/store.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nolva::rag::jobs {
namespace {

using testing::child_of;
using testing::error_text;
using testing::job_of;

class JobStoreTest : public ::testing::Test {
 protected:
  testing::JobsDb db;
  JobStore& store = *db.store;

  IngestJobStatus status(const std::string& id) { return store.get(id).value().status; }
  void set_running(const std::string& id) {
    db.exec("UPDATE rag_ingest_jobs SET status = 'running', attempts = attempts + 1 WHERE id = ?1",
            id);
  }
};

TEST_F(JobStoreTest, ClaimTakesDueJobsByPriorityThenAgeAndCountsTheAttempt) {
  store.insert(job_of("old-low", 0, 100));
  store.insert(job_of("new-high", 5, 300));
  store.insert(job_of("old-high", 5, 200));
  auto exhausted = job_of("exhausted", 9, 50);
  exhausted.attempts = 3;
  store.insert(exhausted);
  store.insert(job_of("later", 9, 50));
  db.exec("UPDATE rag_ingest_jobs SET next_retry_at = ?2 WHERE id = ?1", std::string("later"),
          util::now_ms() + 60000);
  auto parse = job_of("parse-job", 1, 10);
  parse.task_type = TaskType::kParse;
  store.insert(parse);

  EXPECT_TRUE(store.claim_batch_by_type(std::nullopt, 0).empty());
  const auto embeds = store.claim_batch_by_type(TaskType::kEmbed, 5);
  EXPECT_TRUE(embeds.empty());
  const auto claimed = store.claim_batch_by_type(TaskType::kPipeline, 2);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, "old-high");
  EXPECT_EQ(claimed[1].id, "new-high");
  EXPECT_EQ(claimed[0].status, IngestJobStatus::kRunning);
  EXPECT_EQ(claimed[0].attempts, 1u);
  EXPECT_TRUE(claimed[0].started_at.has_value());
  // Any task type: the parse job (priority 1) before the remaining pipeline job.
  EXPECT_EQ(store.claim_next().value().id, "parse-job");
  EXPECT_EQ(store.claim_next().value().id, "old-low");
  EXPECT_FALSE(store.claim_next());
}

TEST_F(JobStoreTest, CancelAndCompleteCannotBothWin) {
  for (const bool cancel_first : {true, false}) {
    const std::string id = cancel_first ? "a" : "b";
    store.insert(job_of(id));
    set_running(id);
    if (cancel_first) {
      EXPECT_TRUE(store.mark_cancelled(id));
      EXPECT_FALSE(store.mark_completed(id, boost::json::value("late")));
      EXPECT_FALSE(store.mark_failed(id, {IngestJobStage::kParsing, "late", true}, 1));
      EXPECT_EQ(status(id), IngestJobStatus::kCancelled);
      EXPECT_FALSE(store.get(id)->result);
    } else {
      EXPECT_TRUE(store.mark_completed(id, boost::json::value("done")));
      EXPECT_FALSE(store.mark_cancelled(id));
      EXPECT_EQ(status(id), IngestJobStatus::kCompleted);
      EXPECT_EQ(store.get(id)->result->as_string(), "done");
    }
  }
}

TEST_F(JobStoreTest, RequeueAndFailureKeepTheirTimesApart) {
  store.insert(job_of("j"));
  set_running("j");
  const IngestJobError e{IngestJobStage::kEmbedding, "flaky", true};
  ASSERT_TRUE(store.mark_failed("j", e, util::now_ms() + 100000));
  auto j = store.get("j").value();
  EXPECT_EQ(j.status, IngestJobStatus::kQueued);
  EXPECT_FALSE(j.started_at);
  EXPECT_FALSE(j.finished_at);
  EXPECT_EQ(j.error->message, "flaky");
  EXPECT_FALSE(store.claim_next()) << "not due before its retry time";
  db.exec("UPDATE rag_ingest_jobs SET next_retry_at = ?2 WHERE id = ?1", std::string("j"),
          util::now_ms());
  ASSERT_TRUE(store.claim_next());
  ASSERT_TRUE(store.mark_failed("j", e, std::nullopt));
  j = store.get("j").value();
  EXPECT_EQ(j.status, IngestJobStatus::kFailed);
  EXPECT_TRUE(j.finished_at);
  EXPECT_EQ(db.scalar("SELECT next_retry_at IS NULL FROM rag_ingest_jobs WHERE id = ?1", "j"), 1);
}

TEST_F(JobStoreTest, ChildrenAreEmittedOnceCountedOnceAndReleaseTheAggregate) {
  store.insert(job_of("p"));
  const std::vector<IngestJob> children = {
      child_of("c1", "p", TaskType::kEmbed, "h1"), child_of("c2", "p", TaskType::kEmbed, "h2"),
      child_of("agg", "p", TaskType::kAggregate, "all", IngestJobStatus::kBlocked)};
  EXPECT_EQ(store.emit_children("p", {}), 0u);
  EXPECT_EQ(store.emit_children("p", children), 3u);
  // Same payloads under fresh ids: the de-duplication index keeps them out.
  auto again = children;
  for (auto& c : again) c.id += "-again";
  EXPECT_EQ(store.emit_children("p", again), 0u);
  EXPECT_EQ(store.get("p")->child_total, 3u);
  EXPECT_EQ(store.list_children("p").front().id, "agg");

  set_running("c1");
  auto first = store.complete_child("c1", "p", boost::json::value(1));
  EXPECT_TRUE(first.applied);
  EXPECT_EQ(first.child_done, 1u);
  EXPECT_FALSE(first.aggregate_released);
  // A second completion of the same child is not counted.
  auto twice = store.complete_child("c1", "p", boost::json::value(1));
  EXPECT_FALSE(twice.applied);
  EXPECT_EQ(store.get("p")->child_done, 1u);

  // A retryable failure leaves the parent alone; the final one releases the aggregate.
  set_running("c2");
  const IngestJobError e{IngestJobStage::kEmbedding, "x", true};
  auto requeued = store.fail_child("c2", "p", e, util::now_ms());
  EXPECT_TRUE(requeued.applied);
  EXPECT_EQ(requeued.child_total, 0u);
  EXPECT_EQ(store.get("p")->child_failed, 0u);
  set_running("c2");
  auto failed = store.fail_child("c2", "p", e, std::nullopt);
  EXPECT_EQ(failed.child_failed, 1u);
  EXPECT_TRUE(failed.aggregate_released);
  EXPECT_EQ(status("agg"), IngestJobStatus::kQueued);
}

TEST_F(JobStoreTest, ChildOfAMissingParentRollsBack) {
  store.insert(child_of("orphan", "gone", TaskType::kEmbed));
  set_running("orphan");
  EXPECT_EQ(error_text([&] { store.complete_child("orphan", "gone", std::nullopt); }),
            "Record not found: row not found");
  EXPECT_EQ(status("orphan"), IngestJobStatus::kRunning);
}

TEST_F(JobStoreTest, CascadeCancelsActiveDirectChildrenOnly) {
  store.insert(job_of("p"));
  set_running("p");
  store.mark_completed("p", std::nullopt);
  store.emit_children("p", {child_of("q", "p", TaskType::kEmbed, "1"),
                            child_of("done", "p", TaskType::kEmbed, "2")});
  set_running("done");
  store.complete_child("done", "p", std::nullopt);
  store.emit_children("q", {child_of("grandchild", "q", TaskType::kEmbed, "3")});
  EXPECT_EQ(store.cancel_cascade("p"), 1u);
  EXPECT_EQ(status("p"), IngestJobStatus::kCompleted);
  EXPECT_EQ(status("q"), IngestJobStatus::kCancelled);
  EXPECT_EQ(status("done"), IngestJobStatus::kCompleted);
  EXPECT_EQ(status("grandchild"), IngestJobStatus::kQueued);
  EXPECT_EQ(store.cancel_cascade("nobody"), 0u);
}

TEST_F(JobStoreTest, StartUpRecoveryRequeuesQuarantinesAndRecounts) {
  store.insert(job_of("interrupted"));
  set_running("interrupted");
  auto crashing = job_of("crashing");
  store.insert(crashing);
  db.exec("UPDATE rag_ingest_jobs SET status = 'running', attempts = 3 WHERE id = ?1",
          std::string("crashing"));
  store.insert(job_of("p"));
  store.emit_children("p",
                      {child_of("c", "p", TaskType::kEmbed, "1"),
                       child_of("agg", "p", TaskType::kAggregate, "a", IngestJobStatus::kBlocked)});
  db.exec("UPDATE rag_ingest_jobs SET status = 'completed' WHERE id = 'c'");

  EXPECT_EQ(store.recover_orphans(), 4u);  // two requeued, one quarantined, one released
  auto j = store.get("interrupted").value();
  EXPECT_EQ(j.status, IngestJobStatus::kQueued);
  EXPECT_EQ(j.attempts, 1u);
  auto q = store.get("crashing").value();
  EXPECT_EQ(q.status, IngestJobStatus::kFailed);
  EXPECT_EQ(q.error->message, kQuarantineMessage);
  EXPECT_FALSE(q.error->retryable);
  EXPECT_EQ(store.get("p")->child_done, 1u);
  EXPECT_EQ(status("agg"), IngestJobStatus::kQueued);
}

TEST_F(JobStoreTest, RetryResetsTheJobAndClearsItsChildrenTogether) {
  store.insert(job_of("p"));
  store.emit_children("p", {child_of("c", "p", TaskType::kEmbed, "h")});
  EXPECT_FALSE(store.reset_for_retry("p")) << "queued jobs are not retried";
  set_running("p");
  EXPECT_FALSE(store.reset_for_retry("p")) << "running jobs are not retried";
  store.mark_failed("p", {IngestJobStage::kParsing, "bad", false}, std::nullopt);
  ASSERT_TRUE(store.reset_for_retry("p"));
  auto p = store.get("p").value();
  EXPECT_EQ(p.status, IngestJobStatus::kQueued);
  EXPECT_EQ(p.attempts, 0u);
  EXPECT_EQ(p.child_total, 0u);
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(store.list_children("p").empty());
  // The next run can emit the same child again.
  EXPECT_EQ(store.emit_children("p", {child_of("c2", "p", TaskType::kEmbed, "h")}), 1u);
}

TEST_F(JobStoreTest, DeleteTakesOnlyFinishedJobsAndClearsTheVaultLink) {
  store.insert(job_of("live"));
  EXPECT_EQ(store.remove("live"), 0u);
  store.insert(job_of("p"));
  store.emit_children("p", {child_of("c", "p", TaskType::kEmbed, "h")});
  db.exec("INSERT INTO rag_blobs (hash, rel_path, size_bytes, created_at) VALUES ('h', 'x', 1, 0)");
  db.exec(
      "INSERT INTO rag_files (id, namespace, display_path, original_filename, blob_hash, "
      "size_bytes, source_type, ingest_job_id, status, uploaded_at) VALUES ('f', 'default', "
      "'a.md', 'a.md', 'h', 1, 'file', 'p', 'ready', 0)");
  set_running("p");
  store.mark_cancelled("p");
  EXPECT_EQ(store.remove("p"), 1u);
  EXPECT_FALSE(store.get("p"));
  EXPECT_FALSE(store.get("c"));
  EXPECT_EQ(db.scalar("SELECT ingest_job_id IS NULL FROM rag_files WHERE id = ?1", "f"), 1);
  EXPECT_TRUE(store.get("live"));
}

TEST_F(JobStoreTest, AFailingQueryIsAnErrorNotAMissingJob) {
  store.insert(job_of("j"));
  db.exec("DROP TABLE rag_ingest_jobs");
  const auto text = error_text([&] { store.get("j"); });
  EXPECT_NE(text.find("Storage error"), std::string::npos) << text;
  EXPECT_NE(error_text([&] { store.claim_next(); }), "no error");
}

TEST_F(JobStoreTest, ReleasingAClaimGivesTheAttemptBack) {
  store.insert(job_of("j"));
  ASSERT_TRUE(store.claim_next());
  EXPECT_TRUE(store.release_claim("j"));
  auto j = store.get("j").value();
  EXPECT_EQ(j.status, IngestJobStatus::kQueued);
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_FALSE(store.release_claim("j"));
}

TEST_F(JobStoreTest, LookupsByPathAndLists) {
  auto a = job_of("a", 0, 1);
  a.display_path = "docs/x.md";
  store.insert(a);
  auto b = job_of("b", 0, 2);
  b.display_path = "docs/x.md";
  store.insert(b);
  auto embed = job_of("e", 0, 3);
  embed.display_path = "docs/x.md";
  embed.task_type = TaskType::kEmbed;
  store.insert(embed);
  for (const auto* id : {"a", "b", "e"}) {
    set_running(id);
    store.mark_completed(id, std::nullopt);
  }
  db.exec("UPDATE rag_ingest_jobs SET finished_at = NULL WHERE id = 'b'");
  EXPECT_EQ(store.find_latest_completed_by_display_path("docs/x.md")->id, "a");
  EXPECT_EQ(store.list_recent(10).size(), 3u);
  EXPECT_TRUE(store.list_active(10).empty());
  EXPECT_EQ(store.delete_terminal(), 3u);
}

}  // namespace
}  // namespace nolva::rag::jobs
