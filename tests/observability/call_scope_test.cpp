#include "observability/call_scope.hpp"

#include <gtest/gtest.h>

#include "observability/sink.hpp"

namespace nolva::observability {
namespace {

TEST(LlmCallScope, DefaultsFollowWhatWasRecorded) {
  sink::clear();
  LlmCallScope bare(CallerContext::unknown());
  auto r = bare.record();
  EXPECT_EQ(r.kind, "llm");
  EXPECT_EQ(r.model, "?");
  EXPECT_EQ(r.role, "?");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.caller_kind, "unknown");
  EXPECT_FALSE(r.via || r.error || r.tool_name || r.agent_id);

  LlmCallScope failed(CallerContext::unknown());
  failed.error("HTTP 500");
  EXPECT_EQ(failed.record().status, "failed");
  failed.status("cancelled");
  EXPECT_EQ(failed.record().status, "cancelled");

  CallerContext ctx;
  ctx.caller_kind = "subagent";
  ctx.agent_id = "a1";
  LlmCallScope call(ctx);
  call.agent_id("");
  call.dispatch_id("d1");
  call.dispatch_id("");
  call.input_tokens(UINT64_MAX);
  call.stream(true);
  r = call.record();
  EXPECT_EQ(r.caller_kind, "subagent");
  EXPECT_EQ(r.agent_id, "a1");
  EXPECT_EQ(r.dispatch_id, "d1");
  EXPECT_EQ(r.input_tokens, -1) << "the counter keeps its bits";
  EXPECT_TRUE(r.stream);
}

TEST(ToolCallScope, AnErrorKindOrMessageMeansFailed) {
  ToolCallScope ok(CallerContext::unknown());
  ok.tool("kb_search");
  ok.sub_op("");
  auto r = ok.record();
  EXPECT_EQ(r.kind, "tool");
  EXPECT_EQ(r.tool_name, "kb_search");
  EXPECT_EQ(r.status, "completed");
  EXPECT_FALSE(r.sub_op || r.model || r.role);
  EXPECT_FALSE(r.stream);

  ToolCallScope kind_only(CallerContext::unknown());
  kind_only.error_kind("Timeout");
  EXPECT_EQ(kind_only.record().status, "failed");
  EXPECT_EQ(kind_only.record().tool_name, "?");

  ToolCallScope msg(CallerContext::unknown());
  msg.error_msg("boom");
  msg.error_msg("");
  r = msg.record();
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "boom");
}

}  // namespace
}  // namespace nolva::observability
