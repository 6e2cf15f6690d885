#include "db/call_log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "db/pool.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::db::agent_call_log {
namespace {

AgentCallRecord llm(const char* status, int64_t tokens, const char* dispatch = nullptr) {
  auto r = AgentCallRecord::new_llm();
  r.status = status;
  r.model = "m1";
  r.input_tokens = tokens;
  r.output_tokens = tokens;
  r.sum_tokens = 2 * tokens;
  r.duration_ms = 10;
  if (dispatch) r.dispatch_id = dispatch;
  return r;
}

AgentCallRecord tool(const char* status, const char* dispatch = nullptr) {
  auto r = AgentCallRecord::new_tool();
  r.status = status;
  r.tool_name = "web_fetch";
  r.duration_ms = 5;
  r.input_size = 7;
  if (dispatch) r.dispatch_id = dispatch;
  return r;
}

class CallLog : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  DbPool pool_ = DbPool::open((dir_.path() / "nolvaai.db").string(), PoolScope::Business);
};

TEST_F(CallLog, FreshRecordsCarryTheDefaults) {
  const auto r = AgentCallRecord::new_tool();
  EXPECT_EQ(r.kind, "tool");
  EXPECT_EQ(r.caller_kind, "unknown");
  EXPECT_EQ(r.status, "completed");
  EXPECT_GT(r.created_at_ms, 0);
  EXPECT_FALSE(r.model || r.tool_name || r.error);
}

TEST_F(CallLog, InsertManyStoresEveryColumn) {
  auto r = llm("completed", 3, "d1");
  r.caller_kind = "subagent";
  r.agent_id = "a1";
  r.via = "gateway";
  r.role = "Chat";
  r.stream = true;
  r.error = "e";
  auto conn = pool_.get();
  insert_many(*conn, std::vector{r, tool("failed")});
  auto st = conn->prepare(
      "SELECT kind, caller_kind, agent_id, dispatch_id, model, via, role, stream, sum_tokens, "
      "error, tool_name, input_size FROM agent_call_log ORDER BY id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "llm");
  EXPECT_EQ(st.column_text(1), "subagent");
  EXPECT_EQ(st.column_text(2), "a1");
  EXPECT_EQ(st.column_text(3), "d1");
  EXPECT_EQ(st.column_text(5), "gateway");
  EXPECT_EQ(st.column_text(6), "Chat");
  EXPECT_EQ(st.column_int64(7), 1);
  EXPECT_EQ(st.column_int64(8), 6);
  EXPECT_TRUE(st.is_null(10));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "tool");
  EXPECT_TRUE(st.is_null(4));
  EXPECT_EQ(st.column_text(10), "web_fetch");
  EXPECT_EQ(st.column_int64(11), 7);
  EXPECT_FALSE(st.step());
}

TEST_F(CallLog, AFailingBatchLeavesNothingBehind) {
  auto conn = pool_.get();
  // A trigger that refuses the third row makes the batch fail half-way.
  conn->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON agent_call_log WHEN NEW.tool_name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto bad = tool("completed");
  bad.tool_name = "bad";
  EXPECT_THROW(insert_many(*conn, std::vector{tool("completed"), tool("completed"), bad}), DbError);
  EXPECT_EQ(conn->query_scalar<int64_t>("SELECT COUNT(*) FROM agent_call_log"), 0);
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(CallLog, SummariesCountCompletedTokensAndFailedTools) {
  auto conn = pool_.get();
  insert_many(*conn, std::vector{llm("completed", 10, "d1"), llm("failed", 100, "d1"),
                                 tool("completed", "d1"), tool("panicked"), tool("failed")});
  const OverallSummary all = overall_summary(*conn, 0);
  EXPECT_EQ(all, (OverallSummary{2, 1, 10, 10, 20, 3, 1, 2, 35}));
  EXPECT_EQ(summary_for_dispatch(*conn, "d1"), (OverallSummary{2, 1, 10, 10, 20, 1, 1, 0, 25}));
  EXPECT_EQ(overall_summary(*conn, INT64_MAX), OverallSummary{});
}

TEST_F(CallLog, GroupedSummaries) {
  auto conn = pool_.get();
  auto a = llm("completed", 10);
  a.agent_id = "a1";
  a.via = "gateway";
  a.created_at_ms = 86'400'000;  // 1970-01-02
  auto b = llm("completed", 5);
  b.via = "direct";
  b.caller_kind = "subagent";
  b.created_at_ms = 2 * 86'400'000 + 5;
  auto c = llm("failed", 50);
  c.created_at_ms = b.created_at_ms;
  auto t1 = tool("completed");
  t1.created_at_ms = b.created_at_ms;
  auto t2 = tool("panicked");
  t2.duration_ms = 8;
  t2.created_at_ms = b.created_at_ms;
  insert_many(*conn, std::vector{a, b, c, t1, t2});

  EXPECT_EQ(daily_trend(*conn, 0),
            (std::vector<DailyPoint>{{"1970-01-02", 1, 20, 0}, {"1970-01-03", 2, 10, 2}}));
  EXPECT_EQ(summary_by_tool(*conn, 0), (std::vector<ToolSummary>{{"web_fetch", 2, 1, 1, 13, 6}}));
  const auto models = summary_by_model(*conn, 0);
  ASSERT_EQ(models.size(), 2u) << "the same model through two routes; failed calls left out";
  EXPECT_EQ(models[0].via, "gateway");
  EXPECT_EQ(models[0].sum_tokens, 20);
  const auto agents = summary_by_agent(*conn, 0);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0], (AgentSummary{"a1", 1, 0, 20}));
  EXPECT_EQ(agents[1], (AgentSummary{std::nullopt, 2, 2, 10}));
  const auto callers = summary_by_caller(*conn, 2 * 86'400'000);
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0], (CallerSummary{"subagent", 1, 0, 10, 0}));
  EXPECT_EQ(callers[1], (CallerSummary{"unknown", 1, 2, 0, 2}));
}

}  // namespace
}  // namespace nolva::db::agent_call_log
