#include <gtest/gtest.h>

#include "agent/run/compact.hpp"
#include "agent/run/tool_dispatch.hpp"
#include "fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::runner::testing {
namespace {

using namespace llm::types;
using message::AgentMessage;

using TurnLoop = RunFixture;

TEST_F(TurnLoop, TextAnswerOverSeveralTurnsPublishesEventsInOrder) {
  // Turn 1 narrates without acting and is nudged; turn 2 is the answer.
  model_->add_turn({false, {text_chunk("好的，接下来我去查询"), text_chunk("订单的状态。")}});
  model_->add_turn({false, {text_chunk("订单已发货。")}});

  auto result = run("查一下我的订单");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "订单已发货。");

  EXPECT_EQ(types_of(events_log_),
            (std::vector<std::string>{"status_change", "turn_progress", "thinking", "content_delta",
                                      "content_delta", "narration_stuck", "turn_progress",
                                      "thinking", "content_delta", "status_change"}));
  EXPECT_EQ(events_log_[0].get_if<message::StatusChange>()->status, "running");
  EXPECT_EQ(events_log_[2].get_if<message::Thinking>()->text, "思考中...");
  EXPECT_EQ(events_log_[5].get_if<message::NarrationStuck>()->trigger_keyword, "接下来");
  EXPECT_EQ(events_log_[7].get_if<message::Thinking>()->text, "继续处理（第 2 轮）...");
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "completed");

  ASSERT_EQ(memory_.messages.size(), 4u);
  EXPECT_EQ(text_of(memory_.messages[0]), "查一下我的订单");
  EXPECT_EQ(text_of(memory_.messages[1]), "好的，接下来我去查询订单的状态。");
  EXPECT_EQ(memory_.messages[2].role, MessageRole::User);  // the nudge
  EXPECT_EQ(text_of(memory_.messages[3]), "订单已发货。");
  // Every model call starts with the system prompt, then the conversation so far.
  ASSERT_EQ(model_->stream_requests.size(), 2u);
  EXPECT_EQ(model_->stream_requests[1].front().role, MessageRole::System);
  EXPECT_EQ(model_->stream_requests[1].size(), 4u);
}

TEST_F(TurnLoop, ToolCallResultFeedsTheNextTurn) {
  auto tool = add_tool("lookup", echo);
  model_->add_turn(
      {false, {text_chunk("查一下"), call_chunk("c1", "lookup", bj::object{{"id", 7}})}});
  model_->add_turn({false, {text_chunk("找到了。")}});

  auto result = run("找订单 7");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "找到了。");
  EXPECT_EQ(tool->calls.load(), 1);

  ASSERT_EQ(memory_.messages.size(), 4u);
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]), std::vector<std::string>{"echo {\"id\":7}"});
  // The second model call saw the result.
  ASSERT_EQ(model_->stream_requests.size(), 2u);
  EXPECT_EQ(results_of(model_->stream_requests[1].back()),
            std::vector<std::string>{"echo {\"id\":7}"});

  const auto types = types_of(events_log_);
  const auto start = std::ranges::find(types, "tool_call_start") - types.begin();
  ASSERT_LT(start + 2, static_cast<long>(types.size()));
  EXPECT_EQ(types[start + 1], "turn_progress");
  EXPECT_EQ(types[start + 2], "tool_call_result");
  EXPECT_EQ(events_log_[start + 1].get_if<message::TurnProgress>()->current_activity,
            "executing lookup");
}

TEST_F(TurnLoop, StopDuringAToolAnswersEveryCall) {
  add_tool("lookup", echo);
  std::atomic<bool> slow_started{false};
  add_tool("slow", [&](bj::value) -> asio::awaitable<types::ToolResult> {
    slow_started = true;
    co_await sleep_long();
    co_return types::ToolResult::success("never");
  });
  model_->add_turn({false,
                    {call_chunk("a", "lookup", bj::object{}), call_chunk("b", "slow", bj::object{}),
                     call_chunk("c", "lookup", bj::object{})}});

  std::thread stopper([&] {
    nolva::testing::wait_until([&] { return slow_started.load(); });
    cancel_.cancel();
  });
  auto result = run("do three things");
  stopper.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  ASSERT_EQ(memory_.messages.size(), 3u);
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{"echo {}", std::string(kCancelledResult),
                                      std::string(kCancelledResult)}));
  // The call that never started gets its start event from the cancellation step.
  int starts_of_c = 0;
  for (const auto& e : events_log_) {
    if (const auto* s = e.get_if<message::ToolCallStart>(); s && s->call_id == "c") ++starts_of_c;
  }
  EXPECT_EQ(starts_of_c, 1);
}

TEST_F(TurnLoop, DeadlineKeepsResultsOfToolsThatAlreadyRan) {
  auto fast = add_tool("lookup", echo);
  add_tool("slow", [](bj::value) -> asio::awaitable<types::ToolResult> {
    co_await sleep_long();
    co_return types::ToolResult::success("never");
  });
  model_->add_turn({false,
                    {call_chunk("a", "lookup", bj::object{}), call_chunk("b", "slow", bj::object{}),
                     call_chunk("c", "lookup", bj::object{})}});
  config_.timeout_ms = 1500;

  auto result = run("do three things");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "runner timeout after 1500ms");
  EXPECT_EQ(fast->calls.load(), 1);

  ASSERT_EQ(memory_.messages.size(), 3u);
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{"echo {}", "Error: tool execution timed out",
                                      "Error: tool execution timed out"}));
  ASSERT_GE(events_log_.size(), 2u);
  const auto& err = *events_log_[events_log_.size() - 2].get_if<message::Error>();
  EXPECT_EQ(err.message, "runner timeout after 1500ms");
  EXPECT_FALSE(err.recoverable);
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

TEST_F(TurnLoop, AThrowingToolBecomesAnErrorResultAndTheRunGoesOn) {
  add_tool("broken", [](bj::value) -> asio::awaitable<types::ToolResult> {
    throw std::runtime_error("disk on fire");
    co_return types::ToolResult::success("unreachable");
  });
  add_tool("picky", [](bj::value) -> asio::awaitable<types::ToolResult> {
    throw tools::ToolArgsError("missing field `id`");
    co_return types::ToolResult::success("unreachable");
  });
  model_->add_turn(
      {false,
       {call_chunk("a", "broken", bj::object{}), call_chunk("b", "picky", bj::object{}),
        call_chunk("c", "nosuch", bj::object{})}});
  model_->add_turn({false, {text_chunk("出错了，请稍后再试。")}});

  auto result = run("break it");
  ASSERT_TRUE(result) << result.error();
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{"Error: tool panicked — disk on fire",
                                      "Error: missing field `id`", "Error: unknown tool nosuch"}));
}

TEST_F(TurnLoop, WhitelistRefusesToolsAndOperationsOutsideIt) {
  add_tool("lookup", echo);
  add_tool("orders", echo);
  config_.tool_whitelist = {"orders:list,get"};
  model_->add_turn(
      {false,
       {call_chunk("a", "lookup", bj::object{}),
        call_chunk("b", "orders",
                   bj::object{{"items", bj::array{bj::object{{"type", "list"}},
                                                  bj::object{{"type", "delete"}}}}})}});
  auto result = run("x");
  ASSERT_TRUE(result);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{
                "Error: tool \"lookup\" is not enabled for this agent",
                "Error: operation(s) [\"delete\"] not allowed for tool \"orders\". Allowed: "
                "[\"list\", \"get\"]"}));
}

TEST_F(TurnLoop, GatesRefuseCutOffAndOverPermittedCallsBeforeTheyRun) {
  auto reader = add_tool("reader", echo);
  auto writer = add_tool("writer", echo, types::ToolPermission::Write);
  config_.max_permission = types::ToolPermission::ReadOnly;
  model_->add_turn(
      {false,
       {call_chunk("a", "__truncation_error__", bj::object{{"tool", "writer"}}),
        call_chunk("b", "writer", bj::object{}), call_chunk("c", "reader", bj::object{})}});
  model_->add_turn({false, {text_chunk("好。")}});
  auto result = run("x");
  ASSERT_TRUE(result) << result.error();
  expect_well_formed(memory_.messages);
  const auto results = results_of(memory_.messages[2]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].starts_with("工具调用被截断"));
  EXPECT_TRUE(results[0].ends_with("\n\n{\"tool\":\"writer\"}"));
  EXPECT_EQ(results[1], "Error: tool \"writer\" may not change anything in this run");
  EXPECT_EQ(results[2], "echo {}");
  EXPECT_EQ(writer->calls.load(), 0);
  EXPECT_EQ(reader->calls.load(), 1);
}

TEST_F(TurnLoop, CompactionReplacesOldMessagesBeforeTheModelCall) {
  for (int i = 0; i < 60; ++i) {
    memory_.messages.push_back(i % 2 ? Message::system("a")
                                     : Message::user("q" + std::to_string(i)));
  }
  model_->add_turn({false, {text_chunk("好。")}});
  auto result = run("继续");
  ASSERT_TRUE(result);
  // Summary + the last 6 (the user message among them) + the answer.
  ASSERT_EQ(memory_.messages.size(), 8u);
  EXPECT_EQ(text_of(memory_.messages[0]), "[对话摘要] summary");
  EXPECT_EQ(text_of(memory_.messages[6]), "继续");
  ASSERT_EQ(model_->send_requests.size(), 1u);
  EXPECT_TRUE(text_of(model_->send_requests[0][1]).starts_with("请摘要以下对话:\n\n[User] q0"));
  EXPECT_EQ(events_log_[2].get_if<message::Thinking>()->text, "正在压缩对话历史...");
}

TEST_F(TurnLoop, MaxTurnsEndsWithTheExitInterview) {
  add_tool("lookup", echo);
  config_.max_turns = 1;
  model_->add_turn({false, {call_chunk("a", "lookup", bj::object{})}});
  LlmResponse interview;
  interview.content = "{\"status\":\"partial\"}";
  model_->add_send(interview);
  auto result = run("x");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "{\"status\":\"partial\"}");
  EXPECT_EQ(model_->stream_requests.size(), 1u);
}

TEST_F(TurnLoop, CancelledBeforeTheFirstTurnMakesNoModelCall) {
  cancel_.cancel();
  auto result = run("hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_TRUE(model_->stream_requests.empty());
  EXPECT_EQ(types_of(events_log_), (std::vector<std::string>{"status_change", "status_change"}));
  EXPECT_EQ(memory_.messages.size(), 1u);
}

TEST_F(TurnLoop, FailedStreamIsRetriedSilentlyWithFreshBuffers) {
  model_->add_turn({false, {text_chunk("abc"), LlmError::network_error("reset")}});
  model_->add_turn({false, {text_chunk("xyz")}});
  auto result = run("x");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "xyz");
}

TEST_F(TurnLoop, OneShotFailureIsShownInChinese) {
  model_->add_turn({true, {}});
  model_->add_turn({true, {}});
  model_->window = 131072;
  model_->add_send(std::unexpected(LlmError::invalid_response("Maximum Context length exceeded")));
  auto result = run("x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("上下文超长，模型拒绝了本次请求。")) << result.error();
  EXPECT_NE(result.error().find("\n（本次请求估算约 "), std::string::npos);
  EXPECT_TRUE(result.error().ends_with("K token，当前模型窗口约 131K token）")) << result.error();
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

TEST(Compaction, TriggersAtTheThresholds) {
  const std::uint64_t w = 128000;  // threshold 96000 tokens
  struct Case {
    std::size_t count;
    std::size_t bytes_each;
    bool expected;
  };
  for (const auto& c :
       {Case{50, 3, false}, Case{51, 3, true}, Case{2, 144000, false}, Case{2, 144003, true}}) {
    std::vector<Message> messages(c.count, Message::user(std::string(c.bytes_each, 'x')));
    EXPECT_EQ(compact::needs_compaction(messages, w), c.expected)
        << c.count << " messages of " << c.bytes_each << " bytes";
  }
}

TEST(Compaction, TruncatesLongTextsOnCharacterBoundaries) {
  EXPECT_EQ(compact::truncate_for_compact(std::string(2048, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(compact::truncate_for_compact(std::string(3000, 'a')),
            std::string(2049, 'a') + "\n[…截断 951 字符]");
  // A three-byte character covering byte 2048 is kept whole.
  const std::string text = std::string(2047, 'a') + "好" + std::string(10, 'b');
  EXPECT_EQ(compact::truncate_for_compact(text),
            std::string(2047, 'a') + "好" + "\n[…截断 10 字符]");
}

TEST(Compaction, KeptTailNeverStartsWithAToolResult) {
  memory::WorkingMemory wm;
  for (int i = 0; i < 10; ++i) wm.messages.push_back(Message::user(std::to_string(i)));
  wm.messages[4].content = {ToolResultPart{"c", "r"}};
  wm.replace_with_compact(Message::system("S"), 6);
  ASSERT_EQ(wm.messages.size(), 8u);
  EXPECT_EQ(text_of(wm.messages[1]), "3");
}

TEST(Snapshot, RoundTripsEveryPartKind) {
  std::vector<Message> messages{Message::system("s"), Message::user("u")};
  Message a = Message::assistant_with_tool_calls(
      "t", {NativeToolCall{"c1", "lookup", bj::object{{"z", 1}, {"a", 2}}}});
  a.reasoning_content = "why";
  messages.push_back(a);
  Message r;
  r.content = {ToolResultPart{"c1", "ok"}, ImagePart{"AAAA", "image/png"}};
  messages.push_back(r);
  auto bytes = memory::WorkingMemory::snapshot_messages(messages);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = memory::WorkingMemory::from_snapshot(*bytes, 50);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->messages, messages);
  EXPECT_FALSE(memory::WorkingMemory::from_snapshot("not zstd", 50));
}

}  // namespace
}  // namespace nolva::agent::runner::testing

namespace nolva::agent::runner::testing {
namespace {

using Usage = RunFixture;

TEST_F(Usage, StreamedUsageAccumulatesInTheRunMetadata) {
  StreamChunk a = text_chunk("x"), b = text_chunk("y");
  a.usage = llm::types::TokenUsage{100, 20};
  b.usage = llm::types::TokenUsage{5, 1};
  model_->add_turn({false, {a, b}});
  ctx_.metadata["_tokens_used"] = "not a number";
  ASSERT_TRUE(run("hi"));
  EXPECT_EQ(ctx_.metadata["_tokens_used"], bj::value(126u));
}

}  // namespace
}  // namespace nolva::agent::runner::testing
