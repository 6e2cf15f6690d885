#include "rag/jobs/job.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nolva::rag::jobs {
namespace {

TEST(IngestJobText, StoredStringsReadExactlyElseAsTheFirstValue) {
  EXPECT_EQ(status_from_db("blocked"), IngestJobStatus::kBlocked);
  EXPECT_EQ(status_from_db("Queued"), IngestJobStatus::kQueued);
  EXPECT_EQ(status_from_db("Running"), IngestJobStatus::kQueued);
  EXPECT_EQ(stage_from_db("merging"), IngestJobStage::kMerging);
  EXPECT_EQ(stage_from_db(""), IngestJobStage::kQueued);
  EXPECT_EQ(task_type_from_db("extract_services"), TaskType::kExtractServices);
  EXPECT_EQ(task_type_from_db("PARSE"), TaskType::kPipeline);
  for (const auto s : {IngestJobStatus::kRunning, IngestJobStatus::kCancelled})
    EXPECT_EQ(status_from_db(to_text(s)), s);
}

TEST(IngestJobError, StoredFormAndLenientRetryable) {
  const IngestJobError e{IngestJobStage::kEmbedding, "boom", true};
  EXPECT_EQ(util::json::dump(e.to_json()),
            R"({"stage":"embedding","message":"boom","retryable":true})");
  const auto no_flag = IngestJobError::from_db(R"({"stage":"parsing","message":"m","x":1})");
  ASSERT_TRUE(no_flag);
  EXPECT_FALSE(no_flag->retryable);
  for (const auto* bad : {R"({"stage":"Parsing","message":"m"})", R"({"message":"m"})",
                          "not json", R"(["parsing"])"})
    EXPECT_FALSE(IngestJobError::from_db(bad)) << bad;
}

TEST(IngestJobJson, EveryKeyInOrderAndProgressLeavesOutAbsentOnes) {
  IngestJob job;
  job.id = "j1";
  job.source_type = "file";
  job.display_path = "docs/a.md";
  job.max_attempts = 3;
  job.created_at = 5;
  const auto json = job.to_json();
  ASSERT_EQ(json.size(), 29u);
  EXPECT_EQ(json.begin()->key(), "id");
  EXPECT_EQ((json.end() - 1)->key(), "child_failed");
  EXPECT_TRUE(json.at("error").is_null());
  EXPECT_TRUE(json.at("options").is_null());
  EXPECT_TRUE(json.at("parent_job_id").is_null());
  EXPECT_EQ(util::json::dump(IngestJobProgress::of(job).to_json()),
            R"({"job_id":"j1","batch_id":null,"display_path":"docs/a.md","status":"queued",)"
            R"("stage":"queued","stage_progress":0,"total_progress":0,"attempts":0})");
  EXPECT_EQ(util::json::dump(ws_message("RagJobDone", IngestJobProgress::of(job).to_json()))
                .substr(0, 30),
            R"({"type":"RagJobDone","payload")");
}

TEST(BatchProgress, CountsMeanAndEstimate) {
  EXPECT_FALSE(BatchProgress::compute("b", {}, 0));
  std::vector<IngestJob> jobs(3);
  jobs[0].status = IngestJobStatus::kBlocked;
  jobs[1].status = IngestJobStatus::kRunning;
  jobs[1].total_progress = 50;
  jobs[1].started_at = 1000;
  jobs[2].status = IngestJobStatus::kCompleted;
  jobs[2].total_progress = 100;
  jobs[2].started_at = 2000;
  const auto b = BatchProgress::compute("b", jobs, 11000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->running, 2u);
  EXPECT_EQ(b->completed, 1u);
  EXPECT_EQ(b->total_progress, 50u);
  EXPECT_EQ(b->eta_ms, 10000u);  // (100 - 50) × 10,000 ms ÷ 50

  jobs[1].started_at.reset();
  jobs[2].started_at.reset();
  const auto unstarted = BatchProgress::compute("b", jobs, 11000);
  EXPECT_FALSE(unstarted->to_json().contains("eta_ms"));
}

}  // namespace
}  // namespace nolva::rag::jobs
