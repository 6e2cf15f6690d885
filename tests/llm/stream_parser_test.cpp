// Both event-stream parsers, fed without a network: the chunks a body yields, however it is
// cut into blocks, and how a stream that does not end properly is reported.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "llm/protocol/anthropic_stream.hpp"
#include "llm/protocol/openai_stream.hpp"

namespace nolva::llm::protocol {
namespace {

namespace json = boost::json;
using error::LlmError;

// Feeds `body` in blocks of `block` bytes (0: whole), then ends the body.
template <class Parser>
std::vector<StreamItem> run(const std::string& body, std::size_t block = 0, bool end = true) {
  openai::SynthIdSequence ids;
  Parser parser(ids);
  std::vector<StreamItem> out;
  if (block == 0) {
    parser.feed(body, out);
  } else {
    for (std::size_t i = 0; i < body.size(); i += block) {
      parser.feed(std::string_view(body).substr(i, block), out);
    }
  }
  if (end) parser.finish(out);
  return out;
}

std::string text_of(const std::vector<StreamItem>& items) {
  std::string s;
  for (const auto& i : items) {
    if (i) s += i->delta;
  }
  return s;
}

std::string oa(const std::string& json) { return "data: " + json + "\n\n"; }

std::string oa_text(const std::string& text) {
  return oa(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
}

// --- OpenAI-compatible ---

TEST(OpenAIStream, TextThenFinishThenUsageThenDone) {
  const std::string body =
      oa_text("He") + oa_text("llo") +
      oa(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})") +
      oa(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})") +
      "data: [DONE]\n\n";
  for (std::size_t block : {0, 1, 3, 7}) {
    const auto items = run<openai::StreamParser>(body, block);
    ASSERT_EQ(items.size(), 3u) << "block " << block;
    EXPECT_EQ(items[0]->delta, "He");
    EXPECT_EQ(items[1]->delta, "llo");
    ASSERT_TRUE(items[2].has_value());
    EXPECT_TRUE(items[2]->is_final);
    EXPECT_TRUE(items[2]->tool_calls.empty());
    // Usage sent after the finish reason still reaches the caller.
    ASSERT_TRUE(items[2]->usage.has_value());
    EXPECT_EQ(items[2]->usage->input_tokens, 7u);
    EXPECT_EQ(items[2]->usage->output_tokens, 2u);
  }
}

TEST(OpenAIStream, CrLfLinesAndSplitMultiByteCharacter) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}}]}\r\n\r\n"
      "data: [DONE]\r\n";
  for (std::size_t block : {1, 2, 5}) {
    const auto items = run<openai::StreamParser>(body, block);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->delta, "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_TRUE(items[1]->is_final);
  }
}

TEST(OpenAIStream, IgnoresNonDataLinesAndDataWithoutSpace) {
  const std::string body =
      ": comment\nevent: x\nid: 3\ndata:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n" +
      oa_text("yes") + "data: [DONE]\n";
  const auto items = run<openai::StreamParser>(body);
  EXPECT_EQ(text_of(items), "yes");
}

TEST(OpenAIStream, ToolCallFragmentsOutOfOrderMissingIdAndRepairs) {
  const std::string body =
      oa(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"beta","arguments":"{\"x\":"}}]}}]})") +
      oa(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"alpha","arguments":"{\"a\":[1,2"}}]}}]})") +
      oa(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}}"}}]}}]})") +
      oa(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "data: [DONE]\n\n";
  const auto items = run<openai::StreamParser>(body, 4);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_value());
  const auto& calls = items[0]->tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  // Index order, whatever the arrival order.
  EXPECT_EQ(calls[0].name, "alpha");
  EXPECT_TRUE(calls[0].id.starts_with("call_synth_0_alpha_"));
  EXPECT_EQ(calls[0].arguments, json::parse(R"({"a":[1,2]})"));  // clipped closers added
  EXPECT_EQ(calls[1].id, "call_b");
  EXPECT_EQ(calls[1].arguments, json::parse(R"({"x":1})"));  // doubled closer removed
}

TEST(OpenAIStream, FragmentWithoutIndexGoesToSlotZero) {
  const std::string body =
      oa(R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})") +
      "data: [DONE]\n";
  const auto items = run<openai::StreamParser>(body);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]->tool_calls.size(), 1u);
  EXPECT_EQ(items[0]->tool_calls[0].id, "c");
}

TEST(OpenAIStream, NullFinishReasonDoesNotEnd) {
  const std::string body = oa(R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})") +
                           oa(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"null"}]})") +
                           "data: [DONE]\n";
  const auto items = run<openai::StreamParser>(body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(text_of(items), "ab");
  EXPECT_TRUE(items[2]->is_final);
}

TEST(OpenAIStream, ReasoningDeltas) {
  const std::string body = oa(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") +
                           oa(R"({"choices":[{"delta":{"reasoning":"more"}}]})") + "data: [DONE]\n";
  const auto items = run<openai::StreamParser>(body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->reasoning_delta, "think");
  EXPECT_EQ(items[1]->reasoning_delta, "more");
}

TEST(OpenAIStream, FinishWithoutDoneEndsCompleteAtBodyEnd) {
  const std::string body =
      oa_text("a") +
      oa(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  const auto items = run<openai::StreamParser>(body);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[1].has_value());
  EXPECT_TRUE(items[1]->is_final);
  EXPECT_EQ(items[1]->usage->input_tokens, 1u);
}

TEST(OpenAIStream, ProviderThatNeverSendsDoneIsClosedAfterABound) {
  std::string body = oa(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  for (std::size_t i = 0; i < openai::StreamParser::kMaxEventsAfterFinish + 5; ++i) {
    body += oa(R"({"choices":[{"delta":{}}]})");
  }
  const auto items = run<openai::StreamParser>(body, 0, /*end=*/false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0]->is_final);
}

struct BrokenCase {
  const char* name;
  std::string body;
  LlmError::Kind kind;
  const char* text_part;
};

class OpenAIBrokenStream : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(OpenAIBrokenStream, EndsWithOneErrorItemNeverAFinalChunk) {
  const auto& c = GetParam();
  const auto items = run<openai::StreamParser>(c.body);
  ASSERT_FALSE(items.empty());
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_value());
    EXPECT_FALSE(items[i]->is_final);
  }
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().kind(), c.kind);
  EXPECT_NE(std::string(items.back().error().what()).find(c.text_part), std::string::npos)
      << items.back().error().what();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIBrokenStream,
    ::testing::Values(
        BrokenCase{"cut_after_text", oa_text("partial"), LlmError::Kind::NetworkError,
                   "ended before"},
        BrokenCase{
            "cut_inside_tool_call",
            oa(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":1"}}]}}]})"),
            LlmError::Kind::NetworkError, "ended before"},
        BrokenCase{"invalid_json", "data: {nope\n", LlmError::Kind::InvalidResponse,
                   "Failed to parse SSE JSON"},
        BrokenCase{
            "error_event",
            oa_text("a") + oa(R"({"error":{"message":"upstream exploded","type":"server_error"}})"),
            LlmError::Kind::NetworkError, "upstream exploded"},
        BrokenCase{"rate_limit_event", oa(R"({"error":{"message":"slow down","code":429}})"),
                   LlmError::Kind::RateLimited, "Rate limited"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Anthropic ---

std::string an(const std::string& event, const std::string& json) {
  return "event: " + event + "\ndata: " + json + "\n\n";
}

std::string an_text(const std::string& text) {
  return an("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                text + R"("}})");
}

const std::string kStart =
    an("message_start",
       R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})");
const std::string kStop = an("message_stop", R"({"type":"message_stop"})");

std::string an_tool(const std::string& id, const std::string& name,
                    const std::vector<std::string>& fragments) {
  std::string s = an("content_block_start",
                     R"({"type":"content_block_start","content_block":{"type":"tool_use","id":")" +
                         id + R"(","name":")" + name + R"(","input":{}}})");
  for (const auto& f : fragments) {
    s += an("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":)" +
                                       json::serialize(json::string(f)) + "}}");
  }
  return s + an("content_block_stop", R"({"type":"content_block_stop"})");
}

TEST(AnthropicStream, TextAndUsageFromStartAndDelta) {
  const std::string body =
      kStart + an("ping", "{}") + an_text("Hel") + an_text("lo") +
      an("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})") +
      kStop;
  for (std::size_t block : {0, 1, 6}) {
    const auto items = run<anthropic::StreamParser>(body, block);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(text_of(items), "Hello");
    ASSERT_TRUE(items[2]->is_final);
    ASSERT_TRUE(items[2]->usage.has_value());
    EXPECT_EQ(items[2]->usage->input_tokens, 25u);
    EXPECT_EQ(items[2]->usage->output_tokens, 12u);
  }
}

TEST(AnthropicStream, DataLinesKeepThePreviousEventType) {
  const std::string body =
      "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
      "data: {\"delta\":{\"text\":\"b\"}}\n\n" +
      kStop;
  const auto items = run<anthropic::StreamParser>(body);
  EXPECT_EQ(text_of(items), "ab");
}

TEST(AnthropicStream, ToolCallsOnToolUseStopThenEmptyFinal) {
  const std::string body =
      kStart + an_tool("tu_1", "search", {R"({"q":)", R"("x"})"}) + an_tool("tu_2", "noop", {}) +
      an("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})") +
      kStop;
  const auto items = run<anthropic::StreamParser>(body, 5);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0]->tool_calls.size(), 2u);
  EXPECT_FALSE(items[0]->is_final);
  EXPECT_EQ(items[0]->tool_calls[0].id, "tu_1");
  EXPECT_EQ(items[0]->tool_calls[0].arguments, json::parse(R"({"q":"x"})"));
  EXPECT_EQ(items[0]->tool_calls[1].arguments, json::object());
  EXPECT_TRUE(items[1]->is_final);
  EXPECT_TRUE(items[1]->tool_calls.empty());
}

TEST(AnthropicStream, UnparsableToolInputIsRepairedOrMarked) {
  const std::string body = an_tool("tu_1", "clip", {R"({"a":{"b":1)"}) +
                           an_tool("tu_2", "garbage", {R"({"a": nonsense here})"}) + kStop;
  const auto items = run<anthropic::StreamParser>(body);
  ASSERT_EQ(items.size(), 1u);
  const auto& calls = items[0]->tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(calls[1].name, openai::kTruncationErrorTool);
  EXPECT_EQ(calls[1].id, "tu_2");
  EXPECT_EQ(calls[1].arguments.at("intended_tool"), "garbage");
}

TEST(AnthropicStream, ThinkingIsConsumedAndInputBeforeToolStartDropped) {
  const std::string body =
      an("content_block_start", R"({"content_block":{"type":"thinking"}})") +
      an("content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
      an("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      an_text("ok") + kStop;
  const auto items = run<anthropic::StreamParser>(body);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->delta, "ok");
  EXPECT_TRUE(items[1]->tool_calls.empty());
}

class AnthropicBrokenStream : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(AnthropicBrokenStream, EndsWithOneErrorItem) {
  const auto& c = GetParam();
  const auto items = run<anthropic::StreamParser>(c.body);
  ASSERT_FALSE(items.empty());
  for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(items[i]->is_final);
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().kind(), c.kind);
  EXPECT_NE(std::string(items.back().error().what()).find(c.text_part), std::string::npos)
      << items.back().error().what();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicBrokenStream,
    ::testing::Values(
        BrokenCase{"cut_after_text", kStart + an_text("partial"), LlmError::Kind::NetworkError,
                   "message_stop"},
        BrokenCase{"cut_after_tool_use", an_tool("t", "f", {"{}"}), LlmError::Kind::NetworkError,
                   "message_stop"},
        BrokenCase{"bad_delta_json", an("content_block_delta", "{oops"),
                   LlmError::Kind::InvalidResponse, "Failed to parse Anthropic SSE"},
        BrokenCase{
            "overloaded_event",
            an_text("a") +
                an("error",
                   R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
            LlmError::Kind::RateLimited, "retry after 30s"},
        BrokenCase{"api_error_event",
                   an("error", R"({"type":"error","error":{"type":"api_error","message":"boom"}})"),
                   LlmError::Kind::NetworkError, "boom"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nolva::llm::protocol
