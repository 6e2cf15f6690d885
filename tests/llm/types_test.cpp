#include "llm/types.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nolva::llm::types {
namespace {

namespace json = boost::json;

std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(Message, Constructors) {
  const auto sys = Message::system("");
  EXPECT_EQ(sys.role, MessageRole::System);
  ASSERT_EQ(sys.content.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(sys.content[0]).text, "");

  NativeToolCall a{"c1", "search", json::parse(R"({"q":"x"})")};
  NativeToolCall b{"c2", "open", json::parse("[1]")};
  const auto two = Message::assistant_with_tool_calls("", {a, b});
  EXPECT_EQ(two.role, MessageRole::Assistant);
  ASSERT_EQ(two.content.size(), 2u);
  EXPECT_EQ(std::get<ToolUsePart>(two.content[0]), (ToolUsePart{"c1", "search", a.arguments}));
  EXPECT_EQ(std::get<ToolUsePart>(two.content[1]).name, "open");

  EXPECT_TRUE(Message::assistant_with_tool_calls("", {}).content.empty());
  const auto with_text = Message::assistant_with_tool_calls("thinking aloud", {a});
  ASSERT_EQ(with_text.content.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(with_text.content[0]).text, "thinking aloud");
  EXPECT_FALSE(with_text.reasoning_content);
}

TEST(Message, JsonFormAndRoundTrip) {
  Message m = Message::assistant_with_tool_calls(
      "hi", {NativeToolCall{"t1", "tool", json::parse(R"({"z":1,"a":2,"m":3})")}});
  m.content.emplace_back(ImagePart{"aGVsbG8=", "image/png"});
  m.content.emplace_back(ToolResultPart{"t1", "done"});
  const auto v = json::value_from(m);
  EXPECT_EQ(json::serialize(v),
            R"({"role":"assistant","content":[{"type":"text","text":"hi"},)"
            R"({"type":"tool_use","id":"t1","name":"tool","input":{"z":1,"a":2,"m":3}},)"
            R"({"type":"image","base64":"aGVsbG8=","media_type":"image/png"},)"
            R"({"type":"tool_result","tool_use_id":"t1","content":"done"}]})");
  const auto back = message_from_json(json::parse(json::serialize(v)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(keys_of(std::get<ToolUsePart>(back->content[1]).input),
            (std::vector<std::string>{"z", "a", "m"}));

  m.reasoning_content = "because";
  const auto with_reasoning = json::value_from(m);
  EXPECT_EQ(keys_of(with_reasoning),
            (std::vector<std::string>{"role", "content", "reasoning_content"}));

  const std::vector<Message> list{Message::system("s"), Message::user("u"), m};
  const auto read = messages_from_json(messages_to_json(list));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, list);
}

TEST(Message, ReasoningAbsentOrNullReadsAbsent) {
  for (const auto* text : {R"({"role":"user","content":[]})",
                           R"({"role":"user","content":[],"reasoning_content":null,"x":1})"}) {
    const auto m = message_from_json(json::parse(text));
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->reasoning_content);
  }
}

TEST(Message, ArrayFormInFieldOrder) {
  const auto m = message_from_json(json::parse(R"(["user",[["text","hi"]],"r"])"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->role, MessageRole::User);
  EXPECT_EQ(std::get<TextPart>(m->content[0]).text, "hi");
  EXPECT_EQ(m->reasoning_content, "r");
  EXPECT_EQ(message_from_json(json::parse(R"(["user"])")).error(),
            "invalid length 1, expected struct Message with 3 elements");
}

TEST(ContentPart, TagMayComeAfterFields) {
  const auto late = content_part_from_json(
      json::parse(R"({"id":"a","name":"b","input":null,"type":"tool_use"})"));
  const auto early = content_part_from_json(
      json::parse(R"({"type":"tool_use","id":"a","name":"b","input":null})"));
  ASSERT_TRUE(late && early);
  EXPECT_EQ(*late, *early);
}

struct ReadError {
  const char* input;
  const char* error;
};

TEST(JsonReaders, ErrorTexts) {
  const ReadError part_cases[] = {
      {R"({"type":"tool_use","id":"a","name":"b"})", "missing field `input`"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"video"})",
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum ContentPart)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContentPart"},
      {R"({"type":"text","text":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : part_cases) {
    const auto got = content_part_from_json(json::parse(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error(), c.error) << c.input;
  }
  const ReadError message_cases[] = {
      {R"({"content":[]})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"Assistant","content":[]})",
       "unknown variant `Assistant`, expected one of `system`, `user`, `assistant`"},
      {R"({"role":"tool","content":[]})",
       "unknown variant `tool`, expected one of `system`, `user`, `assistant`"},
      {R"({"role":"user","content":"hi"})", R"(invalid type: string "hi", expected a sequence)"},
      {R"({"role":"user","content":[{"type":"image","base64":"x"}]})",
       "missing field `media_type`"},
  };
  for (const auto& c : message_cases) {
    const auto got = message_from_json(json::parse(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error(), c.error) << c.input;
  }
  EXPECT_TRUE(message_from_json(json::parse(R"({"role":"assistant","content":[]})")));
}

TEST(MessageRole, Names) {
  EXPECT_EQ(display_name(MessageRole::Assistant), "Assistant");
  EXPECT_EQ(json::value_from(MessageRole::System), "system");
}

}  // namespace
}  // namespace nolva::llm::types
