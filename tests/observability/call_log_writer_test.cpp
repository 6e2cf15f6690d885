#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "log/logging.hpp"
#include "db/pool.hpp"
#include "observability/call_scope.hpp"
#include "observability/sink.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::observability {
namespace {

using namespace std::chrono_literals;
using nolva::testing::TempDir;
using nolva::testing::wait_until;

int64_t rows(const db::DbPool& pool, const char* where = "1") {
  auto conn = pool.get();
  return conn
      ->query_scalar<int64_t>(std::string("SELECT COUNT(*) FROM agent_call_log WHERE ") + where)
      .value_or(-1);
}

AgentCallRecord tool_record(int i) {
  auto r = AgentCallRecord::new_tool();
  r.tool_name = "t" + std::to_string(i);
  return r;
}

// A real business database with a write function that notes each batch's size.
struct Account {
  TempDir dir;
  db::DbPool pool = db::DbPool::open((dir.path() / "nolvaai.db").string(), db::PoolScope::Business);
  std::mutex mu;
  std::vector<std::size_t> batches;
  std::atomic<int> failures_left{0};
  std::atomic<int> attempts{0};

  BatchWrite write() {
    return [this, real = pool_batch_write(pool)](std::span<const AgentCallRecord> recs) {
      ++attempts;
      if (failures_left > 0) {
        --failures_left;
        throw std::runtime_error("disk I/O error");
      }
      real(recs);
      std::lock_guard lock(mu);
      batches.push_back(recs.size());
    };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu);
    return batches;
  }
};

WriterOptions quick(std::chrono::milliseconds interval = 1h) {
  WriterOptions o;
  o.flush_interval = interval;
  o.retry_delay = 1ms;
  return o;
}

class CallLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { sink::clear(); }
  void TearDown() override {
    sink::clear();
    EXPECT_TRUE(CallLogWriter::wait_all_stopped());
  }
};

TEST_F(CallLogWriterTest, TwoHundredFiftyRecordsAreWrittenAsHundredHundredFifty) {
  Account a;
  logging::LogCapture cap;
  auto w = CallLogWriter::start("a", a.write(), runtime::CancellationToken(), quick());
  for (int i = 0; i < 250; ++i) ASSERT_EQ(w->offer(tool_record(i)), CallLogWriter::Offer::Accepted);
  ASSERT_TRUE(wait_until([&] { return a.sizes().size() == 2; }));
  EXPECT_EQ(a.sizes(), (std::vector<std::size_t>{100, 100}));
  EXPECT_EQ(rows(a.pool), 200);
  // The remainder waits for the deadline, or, as here, for the shutdown drain.
  w->cancel();
  w->join();
  EXPECT_EQ(rows(a.pool), 250);
  EXPECT_EQ(a.sizes(), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(cap.contains("agent_call_log flushed count=50"));
  EXPECT_TRUE(cap.contains("agent_call_log sink shutting down"));
  EXPECT_EQ(w->offer(tool_record(0)), CallLogWriter::Offer::Closed);
}

TEST_F(CallLogWriterTest, ALoneRecordIsWrittenAtTheDeadline) {
  Account a;
  auto w = CallLogWriter::start("a", a.write(), runtime::CancellationToken(), quick(200ms));
  w->offer(tool_record(1));
  EXPECT_TRUE(wait_until([&] { return a.sizes().size() == 1; }));
  EXPECT_EQ(a.sizes(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(rows(a.pool), 1);
  w->cancel();
  w->join();
}

TEST_F(CallLogWriterTest, AFailedBatchIsRetriedOnce) {
  Account a;
  a.failures_left = 1;
  auto w = CallLogWriter::start("a", a.write(), runtime::CancellationToken(), quick());
  for (int i = 0; i < 3; ++i) w->offer(tool_record(i));
  w->cancel();
  w->join();
  EXPECT_EQ(a.attempts, 2);
  EXPECT_EQ(rows(a.pool), 3);
}

TEST_F(CallLogWriterTest, ABatchFailingTwiceIsDroppedAndTheNextOneIsWritten) {
  Account a;
  a.failures_left = 2;
  logging::LogCapture cap;
  WriterOptions o = quick();
  o.batch_size = 2;
  auto w = CallLogWriter::start("a", a.write(), runtime::CancellationToken(), o);
  for (int i = 0; i < 4; ++i) w->offer(tool_record(i));
  w->cancel();
  w->join();
  EXPECT_EQ(a.attempts, 3);
  EXPECT_EQ(rows(a.pool), 2);
  EXPECT_TRUE(
      cap.contains("agent_call_log flush failed; dropping batch count=2 error=disk I/O error",
                   "observability::worker"));
}

TEST_F(CallLogWriterTest, ClosingWritesWhatItHolds) {
  Account a;
  logging::LogCapture cap;
  auto w = CallLogWriter::start("a", a.write(), runtime::CancellationToken(), quick());
  w->offer(tool_record(1));
  w->close();
  w->join();
  EXPECT_EQ(rows(a.pool), 1);
  EXPECT_TRUE(cap.contains("agent_call_log sink: channel closed, exiting"));
}

TEST_F(CallLogWriterTest, TheQueueIsBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> written{0};
  std::atomic<bool> in_write{false};
  WriterOptions o = quick();
  o.batch_size = 1;
  o.queue_capacity = 3;
  auto w = CallLogWriter::start(
      "a",
      [&](std::span<const AgentCallRecord> recs) {
        in_write = true;
        released.wait();
        written += static_cast<int>(recs.size());
      },
      runtime::CancellationToken(), o);
  w->offer(tool_record(0));
  ASSERT_TRUE(wait_until([&] { return in_write.load(); }));
  int accepted = 0;
  for (int i = 0; i < 10; ++i)
    accepted += w->offer(tool_record(i)) == CallLogWriter::Offer::Accepted;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(w->dropped(), 7u);
  release.set_value();
  w->cancel();
  w->join();
  EXPECT_EQ(written, 4);
}

TEST_F(CallLogWriterTest, RecordsOfTwoAccountsLandInTheirOwnDatabases) {
  Account a, b;
  runtime::CancellationToken account_a, account_b;
  logging::LogCapture cap;
  auto wa = sink::spawn_agent_call_log_sink("acct-a", a.pool, account_a.child(), quick(100ms));
  EXPECT_TRUE(cap.contains("agent_call_log sink installed"));
  auto wb = sink::spawn_agent_call_log_sink("acct-b", b.pool, account_b.child(), quick(100ms));
  EXPECT_TRUE(cap.contains("agent_call_log sink replaced (account re-mount)"));
  EXPECT_EQ(sink::current_account(), "acct-b");

  CallerContext for_a;
  for_a.account_id = "acct-a";
  for_a.agent_id = "agent-a";
  {
    ToolCallScope call(for_a);
    call.tool("web_fetch");
  }
  {
    LlmCallScope call(for_a);
    call.model("m");
  }
  {
    // No account named: the account mounted when the call opened.
    LlmCallScope call(CallerContext::unknown());
    call.model("m");
  }
  ASSERT_TRUE(wait_until([&] { return rows(a.pool) == 2 && rows(b.pool) == 1; }));
  EXPECT_EQ(rows(a.pool, "agent_id = 'agent-a'"), 2);
  EXPECT_EQ(rows(b.pool, "agent_id IS NULL AND caller_kind = 'unknown'"), 1);
}

TEST_F(CallLogWriterTest, AfterTheWriterStopsRecordsAreDroppedWithADebugLine) {
  Account a;
  runtime::CancellationToken account;
  auto w = sink::spawn_agent_call_log_sink("acct-a", a.pool, account.child(), quick());
  // Cancelling the account's token stops its writer.
  account.cancel();
  w->join();
  logging::LogCapture cap;
  { LlmCallScope call(CallerContext::unknown()); }
  { ToolCallScope call(CallerContext::unknown()); }
  EXPECT_TRUE(cap.contains(
      "agent_call_log sink send failed from token layer (receiver closed; likely shutdown)",
      "observability::llm_layer"));
  EXPECT_TRUE(cap.contains(
      "agent_call_log sink send failed from tool layer (receiver closed; likely shutdown)",
      "observability::tool_layer"));
  EXPECT_EQ(rows(a.pool), 0);
  // A writer that is gone altogether counts as stopped too.
  w.reset();
  EXPECT_EQ(sink::send("acct-a", tool_record(1)), sink::Sent::Closed);
  EXPECT_EQ(sink::send("acct-unknown", tool_record(1)), sink::Sent::NoSink);
}

TEST_F(CallLogWriterTest, DroppingTheLastHandleStillWritesWhatWasAccepted) {
  Account a;
  {
    auto w =
        CallLogWriter::start("a", pool_batch_write(a.pool), runtime::CancellationToken(), quick());
    for (int i = 0; i < 3; ++i) w->offer(tool_record(i));
  }
  ASSERT_TRUE(CallLogWriter::wait_all_stopped());
  EXPECT_EQ(rows(a.pool), 3);
}

}  // namespace
}  // namespace nolva::observability
