#include "llm/protocol/anthropic_convert.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "llm/protocol/token_estimate.hpp"

namespace nolva::llm::protocol::anthropic {
namespace {

namespace json = boost::json;
using namespace types;

json::array convert(const std::vector<Message>& messages) {
  std::vector<const Message*> refs;
  for (const auto& m : messages) refs.push_back(&m);
  return convert_messages(refs);
}

TEST(AnthropicConvert, ContentIsStringOnlyForOneTextPart) {
  Message image{MessageRole::User, {ImagePart{"AAAA", "image/png"}}, std::nullopt};
  Message reasoning = Message::assistant_with_tool_calls("answer", {});
  reasoning.reasoning_content = "secret chain";
  const auto mixed = Message::assistant_with_tool_calls(
      "let me look", {NativeToolCall{"c1", "search", json::parse(R"({"q":1})")}});
  Message result{MessageRole::User, {ToolResultPart{"c1", "found"}}, std::nullopt};
  Message empty{MessageRole::Assistant, {}, std::nullopt};

  const auto out = convert({Message::user("hello"), image, reasoning, mixed, result, empty});
  EXPECT_EQ(
      json::serialize(out),
      R"([{"role":"user","content":"hello"},)"
      R"({"role":"user","content":[{"type":"image","source":)"
      R"({"type":"base64","media_type":"image/png","data":"AAAA"}}]},)"
      R"({"role":"assistant","content":"answer"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"let me look"},)"
      R"({"type":"tool_use","id":"c1","name":"search","input":{"q":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"found"}]},)"
      R"({"role":"assistant","content":[]}])");
}

TEST(AnthropicConvert, SystemMessageIsAnInternalFault) {
  EXPECT_THROW(convert({Message::system("s")}), std::logic_error);
}

TEST(AnthropicConvert, Tools) {
  const auto tools = json::parse(R"([
    {"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object","properties":{}}}},
    {"type":"function"},
    {"type":"function","function":{"description":"no name"}},
    {"function":{"name":"b"}},
    {"function":{"name":7,"description":"odd name kept"}}
  ])")
                         .as_array();
  const auto out = convert_tools(std::vector<json::value>(tools.begin(), tools.end()));
  EXPECT_EQ(json::serialize(out),
            R"([{"name":"a","description":"d","input_schema":{"type":"object","properties":{}}},)"
            R"({"name":"b","description":"","input_schema":{"type":"object"}},)"
            R"({"name":7,"description":"odd name kept","input_schema":{"type":"object"}}])");
}

TEST(TokenEstimate, BytesOverThree) {
  EXPECT_EQ(count_tokens("abcdefg"), 2u);
  EXPECT_EQ(count_tokens("四个汉字"), 4u);
  EXPECT_EQ(count_tokens(""), 0u);
}

}  // namespace
}  // namespace nolva::llm::protocol::anthropic
