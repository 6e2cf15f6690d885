// Request bodies, one-shot answer reading and status mapping of both wire protocols.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "llm/protocol/anthropic.hpp"
#include "llm/protocol/json_text.hpp"
#include "llm/protocol/openai.hpp"

namespace nolva::llm::protocol {
namespace {

namespace json = boost::json;
using namespace types;
using error::LlmError;
using registry::ThinkingStyle;

ProtocolSettings settings(ThinkingStyle style = ThinkingStyle::None, std::string model = "m-1") {
  return ProtocolSettings{"http://h/v1", "sk", std::move(model), ModelHttpClient(), style};
}

Message msg(MessageRole role, std::vector<ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

TEST(OpenAIBody, MessagesByShape) {
  std::vector<Message> messages{
      Message::system("sys"),
      Message::user("hi"),
      msg(MessageRole::User, {ImagePart{"QUJD", "image/png"}}),
      msg(MessageRole::Assistant, {TextPart{"A"}, ToolUsePart{"c1", "f", json::parse(R"({"x":1})")},
                                   TextPart{"B"}, ToolUsePart{"c2", "g", json::object()}}),
      msg(MessageRole::Assistant, {ToolUsePart{"c3", "h", json::object()}}),
      msg(MessageRole::User,
          {ToolResultPart{"c1", "r1"}, TextPart{"dropped"}, ToolResultPart{"c2", "r2"}}),
  };
  const auto out = openai::build_messages(messages);
  const auto expected = json::parse(R"([
    {"role":"system","content":"sys"},
    {"role":"user","content":"hi"},
    {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},
    {"role":"assistant","content":"AB","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},
      {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c3","type":"function","function":{"name":"h","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"r1"},
    {"role":"tool","tool_call_id":"c2","content":"r2"}])");
  EXPECT_EQ(json::value(out), expected);
}

TEST(OpenAIBody, KeysInOrderAndOptionalOnes) {
  openai::OpenAIProtocol p(settings(ThinkingStyle::Qwen));
  InferenceConfig c;
  c.temperature = 0.7f;
  c.max_tokens = 100;
  EXPECT_EQ(json_text(p.build_request_body({Message::user("x")}, c, false)),
            R"({"model":"m-1","messages":[{"role":"user","content":"x"}],"temperature":0.7,)"
            R"("max_tokens":100,"stream":false})")
      << "0.7f goes out rounded";
  c.stop_sequences = {"END"};
  c.json_mode = true;
  c.tools = {json::parse(R"({"type":"function","function":{"name":"f"}})")};
  c.disable_thinking = false;
  const auto body = p.build_request_body({}, c, true);
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens",
                                            "stream", "stream_options", "stop", "response_format",
                                            "tools", "enable_thinking"}));
  EXPECT_EQ(body.at("enable_thinking"), true);
}

TEST(OpenAIBody, ThinkingSwitchByStyle) {
  struct Case {
    ThinkingStyle style;
    bool off;
    const char* expected;  // the extra key-value pair, or empty
  };
  for (const auto& c :
       std::vector<Case>{{ThinkingStyle::OpenAIReasoning, true, R"("reasoning_effort":"minimal")"},
                         {ThinkingStyle::OpenAIReasoning, false, R"("reasoning_effort":"high")"},
                         {ThinkingStyle::Qwen, true, R"("enable_thinking":false)"},
                         {ThinkingStyle::Glm, true, R"("thinking":{"type":"disabled"})"},
                         {ThinkingStyle::DeepSeek, true, ""},
                         {ThinkingStyle::AnthropicThinking, false, ""},
                         {ThinkingStyle::None, true, ""}}) {
    openai::OpenAIProtocol p(settings(c.style));
    InferenceConfig config;
    config.disable_thinking = c.off;
    const auto text = json_text(p.build_request_body({}, config, false));
    const std::string tail = R"("stream":false)";
    EXPECT_TRUE(text.ends_with(*c.expected ? tail + "," + c.expected + "}" : tail + "}")) << text;
  }
}

TEST(OpenAIResponse, ReadsWithFallbacks) {
  const auto r = openai::OpenAIProtocol::parse_response(json::parse(R"({
    "choices":[{"message":{"content":"hi","reasoning":"why","tool_calls":[
      {"id":"a","function":{"name":"f","arguments":"{\"k\":2}"}},
      {"function":{"name":"skipped","arguments":"{}"}},
      {"id":"b","function":{"name":"g","arguments":"not json"}}]},"finish_reason":"tool_calls"}],
    "usage":{"prompt_tokens":3,"completion_tokens":-1}})"));
  EXPECT_EQ(r.content, "hi");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].arguments, json::parse(R"({"k":2})"));
  EXPECT_EQ(r.tool_calls[1].arguments, json::value("not json"));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.usage, (TokenUsage{3, 0}));
  EXPECT_EQ(r.reasoning_content, "why");
  const auto empty = openai::OpenAIProtocol::parse_response(json::object());
  EXPECT_EQ(empty.finish_reason, "stop");
  EXPECT_TRUE(empty.content.empty());
  EXPECT_FALSE(empty.reasoning_content);
}

TEST(AnthropicBody, SystemExtractedAndKeysInOrder) {
  anthropic::AnthropicProtocol p(settings(ThinkingStyle::AnthropicThinking));
  InferenceConfig c;
  c.temperature = 0.3f;
  c.max_tokens = 50;
  c.disable_thinking = false;
  c.stop_sequences = {"S"};
  c.tools = {json::parse(R"({"type":"function","function":{"name":"f"}})"),
             json::parse(R"({"type":"other"})")};
  const std::vector<Message> messages{Message::system("A"), Message::user("hi"),
                                      msg(MessageRole::System, {ImagePart{"x", "image/png"}}),
                                      Message::system("B")};
  EXPECT_EQ(json_text(p.build_request_body(messages, c, true)),
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"max_tokens":50,)"
            R"("stream":true,"temperature":0.3,"system":"A\n\nB","stop_sequences":["S"],)"
            R"("tools":[{"name":"f","description":"","input_schema":{"type":"object"}}],)"
            R"("thinking":{"type":"enabled"}})");
  c.temperature = 1.0f;
  c.tools = {json::parse(R"({"type":"other"})")};
  const auto body = p.build_request_body({Message::user("x")}, c, false);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("system"));
}

TEST(AnthropicResponse, TextBlocksJoinedToolInputDefaultsToObject) {
  const auto r = anthropic::AnthropicProtocol::parse_response(json::parse(R"({
    "content":[{"type":"text","text":"A"},{"type":"thinking","thinking":"x"},
               {"type":"tool_use","id":"t","name":"f"},{"type":"text","text":"B"}],
    "usage":{"input_tokens":4,"output_tokens":5}})"));
  EXPECT_EQ(r.content, "AB");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, json::object());
  EXPECT_EQ(r.finish_reason, "end_turn");
  EXPECT_EQ(r.usage, (TokenUsage{4, 5}));
}

struct StatusCase {
  int status;
  const char* body;
  LlmError::Kind openai_kind;
  const char* openai_text;
  LlmError::Kind anthropic_kind;
  const char* anthropic_text;
};

TEST(StatusMapping, BothProtocols) {
  using K = LlmError::Kind;
  const std::vector<StatusCase> cases{
      {401, "bad key", K::InvalidApiKey, "Invalid API key: bad key", K::InvalidApiKey,
       "Invalid API key: bad key"},
      {402, "x", K::InsufficientBalance, "余额不足，请充值后重试 (HTTP 402)",
       K::InsufficientBalance, "余额不足，请充值后重试 (HTTP 402)"},
      {429, "x", K::RateLimited, "Rate limited, retry after 60s", K::RateLimited,
       "Rate limited, retry after 60s"},
      {529, "busy", K::NetworkError, "Network error: Server error 529: busy", K::RateLimited,
       "Rate limited, retry after 30s"},
      {503, "down", K::NetworkError, "Network error: Server error 503: down", K::NetworkError,
       "Network error: Server error 503: down"},
      {400, "bad", K::NetworkError, "Network error: HTTP 400 Bad Request: bad", K::NetworkError,
       "Network error: HTTP 400 Bad Request: bad"},
      {400, "insufficient_quota", K::NetworkError,
       "Network error: HTTP 400 Bad Request: insufficient_quota", K::QuotaExhausted,
       "Quota exhausted: insufficient_quota"},
      {404, "", K::NetworkError, "Network error: HTTP 404 Not Found: ", K::NetworkError,
       "Network error: HTTP 404 Not Found: "},
  };
  for (const auto& c : cases) {
    const auto o = openai::OpenAIProtocol::map_http_error(c.status, c.body);
    const auto a = anthropic::AnthropicProtocol::map_http_error(c.status, c.body);
    EXPECT_EQ(o.kind(), c.openai_kind) << c.status;
    EXPECT_STREQ(o.what(), c.openai_text);
    EXPECT_EQ(a.kind(), c.anthropic_kind) << c.status;
    EXPECT_STREQ(a.what(), c.anthropic_text);
  }
}

}  // namespace
}  // namespace nolva::llm::protocol
