// The turn loop against the fake provider on 127.0.0.1, through the application's own model
// path: settings → router → LLM service → protocol client → ServiceModel. Runs are observed by
// the real persistence subscriber writing to SQLite in a private directory. Each test runs
// over both wire protocols.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/run/compact.hpp"
#include "agent/run/persist.hpp"
#include "agent/run/service_model.hpp"
#include "agent/run/tool_dispatch.hpp"
#include "config/models.hpp"
#include "db/conversations.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "fixture.hpp"
#include "llm/registry/model_definition.hpp"
#include "llm/router.hpp"
#include "llm/router_build.hpp"
#include "llm/service.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::runner::testing {
namespace {

using namespace llm::types;
using fakes::Reply;

enum class Wire { OpenAI, Anthropic };

std::string wire_name(const ::testing::TestParamInfo<Wire>& info) {
  return info.param == Wire::OpenAI ? "OpenAI" : "Anthropic";
}

Reply calls_reply(std::vector<fakes::ScriptedToolCall> calls, std::vector<std::string> text = {}) {
  Reply r;
  r.text = std::move(text);
  r.tool_calls = std::move(calls);
  return r;
}

class WireRun : public RunFixture, public ::testing::WithParamInterface<Wire> {
 protected:
  // Compaction starts above three quarters of this, in estimated tokens.
  static constexpr std::uint32_t kWindow = 40'000;

  WireRun()
      : fake_(rt_.executor()),
        pool_(db::DbPool::open((dir_ / "business.db").string(), db::PoolScope::Business)) {
    fake_.start();
    // One instance as the settings screen saves it; the other roles fall back to it.
    config::ModelInstanceConfig s;
    s.id = "fake";
    s.name = "Fake";
    s.enabled = true;
    s.api_key = "sk-test";
    s.context_window = kWindow;
    if (GetParam() == Wire::OpenAI) {
      s.provider = "openai";
      s.model_id = "fake-model";
      s.api_base = fake_.base_url() + "/v1";
    } else {
      s.provider = "anthropic";
      s.model_id = "claude-opus-4-7";
      s.api_base = fake_.base_url();
    }
    config::ModelRolesConfig roles;
    roles.chat.primary = "fake";
    auto router = std::make_shared<llm::router::ModelRouter>(
        llm::router::build_tables({s}, roles, {}, llm::registry::builtin_models()));
    service_ = std::make_shared<llm::service::LlmService>(router);
    runner_.model = std::make_shared<ServiceModel>(service_);
  }
  ~WireRun() override { fake_.stop(); }

  // One run observed as a resident agent's run is: every event becomes rows.
  std::expected<std::string, std::string> run_observed(std::string text) {
    auto [events, guard] = persist::wire_per_task_observation(
        rt_.executor(), pool_, ctx_.conversation_id, ctx_.identity_id, "agent-1",
        std::string("Wire"), std::string("dispatch-1"), agent_channel_);
    auto queue = events.add_lossless();
    RunInputs in{runner_, ctx_, memory_, config_, cancel_, events};
    auto result = run_sync(run_query(std::move(text), in));
    events.close();
    events_log_ = drain(queue);
    return result;
  }

  // The stored rows once the subscriber has written at least `count` of them.
  std::vector<db::conversations::MessageRecord> rows(std::size_t count) {
    std::vector<db::conversations::MessageRecord> out;
    nolva::testing::wait_until([&] {
      out = db::conversations::load_active_messages(pool_, ctx_.conversation_id);
      return out.size() >= count;
    });
    return out;
  }

  bj::object request_body(std::size_t n) const {
    return bj::parse(fake_.requests().at(n).body).as_object();
  }

  // The tool results a request carried back to the provider, read in its own wire form.
  std::vector<std::pair<std::string, std::string>> wire_results(std::size_t n) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto body = request_body(n);
    for (const auto& m : body.at("messages").as_array()) {
      const auto& o = m.as_object();
      if (GetParam() == Wire::OpenAI) {
        if (o.at("role") == "tool") {
          out.emplace_back(o.at("tool_call_id").as_string(), o.at("content").as_string());
        }
        continue;
      }
      if (!o.at("content").is_array()) continue;
      for (const auto& b : o.at("content").as_array()) {
        if (b.at("type") != "tool_result") continue;
        const auto& content = b.at("content");
        std::string text = content.is_string() ? std::string(content.as_string()) : "";
        if (content.is_array()) {
          for (const auto& c : content.as_array()) text += c.at("text").as_string();
        }
        out.emplace_back(b.at("tool_use_id").as_string(), text);
      }
    }
    return out;
  }

  // The ids of the tool calls a request carried back in its assistant messages.
  std::vector<std::string> wire_call_ids(std::size_t n) const {
    std::vector<std::string> out;
    const auto body = request_body(n);
    for (const auto& m : body.at("messages").as_array()) {
      const auto& o = m.as_object();
      if (o.at("role") != "assistant") continue;
      if (const auto* calls = o.if_contains("tool_calls"); calls && calls->is_array()) {
        for (const auto& c : calls->as_array()) out.emplace_back(c.at("id").as_string());
      }
      if (const auto* blocks = o.if_contains("content"); blocks && blocks->is_array()) {
        for (const auto& b : blocks->as_array()) {
          if (b.at("type") == "tool_use") out.emplace_back(b.at("id").as_string());
        }
      }
    }
    return out;
  }

  std::size_t count_of(std::string_view type) const {
    return static_cast<std::size_t>(std::ranges::count(types_of(events_log_), type));
  }

  fakes::FakeLlmProvider fake_;
  std::shared_ptr<llm::service::LlmService> service_;
  nolva::testing::TempDir dir_;
  db::DbPool pool_;
  message::AgentChannel agent_channel_{message::kAgentChannelCapacity};
};

TEST_P(WireRun, TextAnswerOverSeveralTurnsIsStreamedStoredAndCounted) {
  // Turn 1 only narrates and is nudged; turn 2 thinks, then answers. Anthropic thinking blocks
  // are consumed by the protocol; OpenAI reasoning reaches the user.
  const bool reasons = GetParam() == Wire::OpenAI;
  fake_.enqueue(Reply::text_reply({"好的，接下来我去查询", "订单的状态。"}));
  Reply answer = Reply::text_reply({"订单", "已发货。"});
  answer.reasoning = "查过了";
  fake_.enqueue(answer);

  auto result = run_observed("查订单");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "订单已发货。");
  std::vector<std::string> expected{"status_change", "turn_progress", "thinking",
                                    "content_delta", "content_delta", "narration_stuck",
                                    "turn_progress", "thinking",      "content_delta",
                                    "content_delta", "status_change"};
  if (reasons) expected.insert(expected.begin() + 8, "reasoning_delta");
  EXPECT_EQ(types_of(events_log_), expected);
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "completed");
  // Usage of both streamed answers (11 + 7 each).
  EXPECT_EQ(ctx_.metadata["_tokens_used"], bj::value(36u));

  ASSERT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(request_body(0).at("stream"), true);
  // The second call carries the conversation so far: question, narration, nudge (and the
  // system prompt, which the Anthropic form keeps outside the list).
  EXPECT_EQ(request_body(1).at("messages").as_array().size(), reasons ? 4u : 3u);
  ASSERT_EQ(memory_.messages.size(), 4u);
  EXPECT_EQ(text_of(memory_.messages[1]), "好的，接下来我去查询订单的状态。");
  EXPECT_EQ(memory_.messages[3].reasoning_content.has_value(), reasons);

  // No tool call in between: both turns' texts are one stored assistant segment.
  const auto stored = rows(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content.value_or(""), "好的，接下来我去查询订单的状态。订单已发货。");
  EXPECT_EQ(stored[0].reasoning_content,
            reasons ? std::optional<std::string>("查过了") : std::nullopt);
}

TEST_P(WireRun, ToolCallCutIntoFragmentsRunsAndItsResultFeedsTheNextTurn) {
  auto tool = add_tool("lookup", echo);
  fake_.enqueue(
      calls_reply({{"call_1", "lookup", {R"({"id":)", R"( 7, "tag)", R"(":"x"})"}}}, {"查一下"}));
  fake_.enqueue(Reply::text_reply({"找到了。"}));

  auto result = run_observed("找订单 7");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "找到了。");
  EXPECT_EQ(tool->calls.load(), 1);

  ASSERT_EQ(memory_.messages.size(), 4u);
  expect_well_formed(memory_.messages);
  const std::string expected = R"(echo {"id":7,"tag":"x"})";
  EXPECT_EQ(results_of(memory_.messages[2]), std::vector<std::string>{expected});
  // The provider got the result back under the id it gave the call.
  ASSERT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(wire_results(1),
            (std::vector<std::pair<std::string, std::string>>{{"call_1", expected}}));

  const auto stored = rows(4);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].content.value_or(""), "查一下");
  EXPECT_EQ(stored[1].kind, "tool_use");
  EXPECT_EQ(stored[2].kind, "tool_result");
  EXPECT_EQ(stored[2].parent_seq, std::optional<std::int64_t>(stored[1].seq));
  EXPECT_EQ(stored[3].content.value_or(""), "找到了。");
}

TEST_P(WireRun, CallsSentOutOfOrderAndWithoutAnIdKeepTheirOrderAndGetUsableIds) {
  add_tool("lookup", echo);
  Reply r = calls_reply({{"", "lookup", {R"({"n":)", "1}"}}, {"call_2", "lookup", {R"({"n":2})"}}});
  r.tool_calls_out_of_order = true;
  fake_.enqueue(r);
  fake_.enqueue(Reply::text_reply({"好。"}));

  ASSERT_TRUE(run_observed("两个"));
  expect_well_formed(memory_.messages);
  ASSERT_EQ(memory_.messages.size(), 4u);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{R"(echo {"n":1})", R"(echo {"n":2})"}));
  // Each result goes back under the id of its call, and no id is empty.
  const auto ids = wire_call_ids(1);
  const auto results = wire_results(1);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(ids[0].starts_with("call_synth_")) << ids[0];
  EXPECT_EQ(ids[1], "call_2");
  EXPECT_EQ(results[0].first, ids[0]);
  EXPECT_EQ(results[1].first, ids[1]);
}

TEST_P(WireRun, StopDuringAToolLeavesEveryCallAnswered) {
  add_tool("lookup", echo);
  std::atomic<bool> slow_started{false};
  add_tool("slow", [&](bj::value) -> asio::awaitable<types::ToolResult> {
    slow_started = true;
    co_await sleep_long();
    co_return types::ToolResult::success("never");
  });
  fake_.enqueue(
      calls_reply({{"a", "lookup", {"{}"}}, {"b", "slow", {"{}"}}, {"c", "lookup", {"{}"}}}));

  std::thread stopper([&] {
    nolva::testing::wait_until([&] { return slow_started.load(); });
    cancel_.cancel();
  });
  auto result = run_observed("do three things");
  stopper.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(fake_.request_count(), 1u);
  ASSERT_EQ(memory_.messages.size(), 3u);
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{"echo {}", std::string(kCancelledResult),
                                      std::string(kCancelledResult)}));
  // Each call is stored once, with its result.
  const auto stored = rows(6);
  const auto kinds = [&](std::string_view kind) {
    return std::ranges::count_if(stored, [&](const auto& r) { return r.kind == kind; });
  };
  EXPECT_EQ(kinds("tool_use"), 3);
  EXPECT_EQ(kinds("tool_result"), 3);
}

TEST_P(WireRun, DeadlineDuringAToolAnswersTheCallsLeftOpen) {
  add_tool("lookup", echo);
  add_tool("slow", [](bj::value) -> asio::awaitable<types::ToolResult> {
    co_await sleep_long();
    co_return types::ToolResult::success("never");
  });
  fake_.enqueue(calls_reply({{"a", "lookup", {"{}"}}, {"b", "slow", {"{}"}}}));
  config_.timeout_ms = 3000;

  auto result = run_observed("two things");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "runner timeout after 3000ms");
  ASSERT_EQ(memory_.messages.size(), 3u);
  expect_well_formed(memory_.messages);
  EXPECT_EQ(results_of(memory_.messages[2]),
            (std::vector<std::string>{"echo {}", "Error: tool execution timed out"}));
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

TEST_P(WireRun, DeadlineDuringAStalledStreamReleasesTheInstance) {
  // One call at a time: a stream the deadline left open would block every later call.
  service_->rate_limiter().configure_instance("fake", 1, 1000);
  Reply stalled = Reply::text_reply({"半", "句"});
  stalled.gate = std::make_shared<fakes::Gate>();
  // Stop right after the first text piece (Anthropic opens the message and the block first).
  stalled.gate_after = GetParam() == Wire::OpenAI ? 1 : 3;
  // Let the provider finish whatever happens, so that it can stop.
  const std::shared_ptr<void> open_at_end(nullptr, [gate = stalled.gate](void*) { gate->open(); });
  fake_.enqueue(stalled);
  config_.timeout_ms = 3000;

  auto result = run_observed("hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "runner timeout after 3000ms");
  // Only the question: the half answer never became a message.
  ASSERT_EQ(memory_.messages.size(), 1u);
  EXPECT_EQ(count_of("content_delta"), 1u);
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");

  // The provider still holds the stalled request, yet the next run gets the instance.
  config_.timeout_ms = 30'000;
  fake_.enqueue(Reply::text_reply({"在。"}));
  auto next = run_observed("还在吗");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "在。");
  EXPECT_EQ(fake_.in_flight(), 1u);
}

// The ways a first streamed attempt fails on the wire; each is retried once, silently.
struct BrokenStream {
  const char* name;
  Reply reply;
};

std::vector<BrokenStream> broken_streams() {
  Reply event_error = Reply::text_reply({"abc"});
  event_error.stream_error_type = "overloaded_error";
  Reply truncated = Reply::text_reply({"abc"});
  truncated.truncate = true;
  return {{"error event", event_error}, {"missing terminator", truncated}};
}

TEST_P(WireRun, FailedFirstStreamIsRetriedOnceWithFreshBuffers) {
  for (const auto& broken : broken_streams()) {
    SCOPED_TRACE(broken.name);
    memory_.messages.clear();
    const auto before = fake_.request_count();
    fake_.enqueue(broken.reply);
    fake_.enqueue(Reply::text_reply({"xyz"}));

    auto result = run_observed("x");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "xyz");
    EXPECT_EQ(fake_.request_count() - before, 2u);
    EXPECT_EQ(request_body(before + 1).at("stream"), true);
    EXPECT_EQ(text_of(memory_.messages.back()), "xyz");
    EXPECT_EQ(count_of("error"), 0u);
  }
}

// A refused open puts the only instance on its cool-down, so neither the retry nor the
// one-shot call reaches the provider again; the user sees why.
TEST_P(WireRun, RefusedOpenOfTheOnlyInstanceEndsWithTheRouterReason) {
  fake_.enqueue(Reply::error(500));
  auto result = run_observed("x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("模型调用失败: 当前直连模型 ")) << result.error();
  EXPECT_NE(result.error().find("Server error 500"), std::string::npos) << result.error();
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

TEST_P(WireRun, ASecondBrokenStreamKeepsWhatItSaidWithoutFallback) {
  Reply first = Reply::text_reply({"abc"});
  first.stream_error_type = "overloaded_error";
  Reply second = Reply::text_reply({"par"});
  second.stream_error_type = "overloaded_error";
  fake_.enqueue(first);
  fake_.enqueue(second);

  auto result = run_observed("x");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "par");
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_P(WireRun, NothingUsableStreamedFallsBackToOneShotCall) {
  Reply thinking_only;
  thinking_only.reasoning = "嗯……";
  fake_.enqueue(thinking_only);
  fake_.enqueue(Reply::text_reply({"一次性回答"}));

  auto result = run_observed("x");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "一次性回答");
  ASSERT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(request_body(0).at("stream"), true);
  const auto one_shot = request_body(1);
  EXPECT_TRUE(!one_shot.contains("stream") || one_shot.at("stream") == false);
  // The one-shot answer reaches the user as one piece.
  std::vector<std::string> deltas;
  for (const auto& e : events_log_) {
    if (const auto* d = e.get_if<message::ContentDelta>()) deltas.push_back(d->delta);
  }
  EXPECT_EQ(deltas, std::vector<std::string>{"一次性回答"});
}

TEST_P(WireRun, OneShotContextOverflowIsShownInChineseWithTheEstimate) {
  fake_.enqueue(Reply{});  // a stream that ends with nothing: no retry, the one-shot call
  fake_.enqueue(Reply::error(
      400, R"({"error":{"message":"This model's maximum context length is 8192 tokens",)"
           R"("type":"invalid_request_error"}})"));

  auto result = run_observed("x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("上下文超长，模型拒绝了本次请求。")) << result.error();
  // The refusal put the only instance on its cool-down, so the router resolves no window now.
  EXPECT_NE(result.error().find("\n（本次请求估算约 "), std::string::npos) << result.error();
  EXPECT_TRUE(result.error().ends_with("K token，当前模型窗口未知）")) << result.error();
  EXPECT_EQ(fake_.request_count(), 2u);
  const auto types = types_of(events_log_);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "error");
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

TEST_P(WireRun, AThrowingToolBecomesAnErrorResultTheProviderSees) {
  add_tool("broken", [](bj::value) -> asio::awaitable<types::ToolResult> {
    throw std::runtime_error("disk on fire");
    co_return types::ToolResult::success("unreachable");
  });
  fake_.enqueue(calls_reply({{"call_9", "broken", {"{}"}}}));
  fake_.enqueue(Reply::text_reply({"出错了。"}));

  auto result = run_observed("x");
  ASSERT_TRUE(result) << result.error();
  expect_well_formed(memory_.messages);
  EXPECT_EQ(wire_results(1), (std::vector<std::pair<std::string, std::string>>{
                                 {"call_9", "Error: tool panicked — disk on fire"}}));
}

// The window comes from the instance's settings through the router: 40000 tokens, so the
// estimate must pass 30000.
TEST_P(WireRun, CompactionTriggersAtTheThresholds) {
  struct Case {
    const char* name;
    std::size_t count;       // messages before the run's own question
    std::size_t bytes_each;  // 3 bytes make one estimated token
    std::size_t extra;       // bytes added to the first message
    bool compacts;
  };
  // The run adds its question ("go", no whole token) before the check.
  const std::vector<Case> cases{{"50 messages", 49, 3, 0, false},
                                {"51 messages", 50, 3, 0, true},
                                {"estimate at the threshold", 10, 9'000, 0, false},
                                {"estimate one above", 10, 9'000, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.messages.clear();
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::size_t bytes = c.bytes_each + (i == 0 ? c.extra : 0);
      memory_.messages.push_back(
          i % 2 ? Message::assistant_with_tool_calls(std::string(bytes, 'a'), {})
                : Message::user(std::string(bytes, 'q')));
    }
    const auto before = fake_.request_count();
    if (c.compacts) fake_.enqueue(Reply::text_reply({"前情提要"}));
    fake_.enqueue(Reply::text_reply({"好。"}));

    ASSERT_TRUE(run_observed("go"));
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size() - before, c.compacts ? 2u : 1u);
    if (!c.compacts) continue;
    // The summary call came first, one-shot, with the transcript.
    EXPECT_NE(requests[before].body.find("请摘要以下对话:"), std::string::npos);
    EXPECT_EQ(count_of("thinking"), 2u);  // "正在压缩对话历史..." and "思考中..."
    // Summary, the 6 kept messages (the question among them), the answer.
    ASSERT_EQ(memory_.messages.size(), compact::kCompactKeep + 2);
    EXPECT_EQ(text_of(memory_.messages[0]), "[对话摘要] 前情提要");
    EXPECT_NE(requests[before + 1].body.find("[对话摘要] 前情提要"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWires, WireRun, ::testing::Values(Wire::OpenAI, Wire::Anthropic),
                         wire_name);

}  // namespace
}  // namespace nolva::agent::runner::testing
