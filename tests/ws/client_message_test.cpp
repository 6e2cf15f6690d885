#include <gtest/gtest.h>

#include "ws/message.hpp"

namespace nolva::ws {
namespace {

TEST(WsClientMessage, ReadsEachActionInBothForms) {
  auto ping = parse_client_message(R"({"action":"ping","extra":1})");
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(std::holds_alternative<Ping>(*ping));
  EXPECT_TRUE(std::holds_alternative<Ping>(*parse_client_message(R"(["ping"])")));

  auto send = parse_client_message(R"({"action":"chat.send","rid":"r1","message":"hi"})");
  ASSERT_TRUE(send.has_value()) << send.error();
  const auto& s = std::get<ChatSend>(*send);
  EXPECT_EQ(s.rid, "r1");
  EXPECT_EQ(s.message, "hi");
  EXPECT_FALSE(s.conversation_id);
  EXPECT_FALSE(s.project_id);
  EXPECT_TRUE(s.attachments.empty());
  EXPECT_FALSE(s.retry);

  auto aliased = parse_client_message(
      R"({"action":"chat.send","rid":"r1","message":"hi","sessionId":"c1","attachments":[1,{}],)"
      R"("retry":true})");
  ASSERT_TRUE(aliased.has_value()) << aliased.error();
  EXPECT_EQ(std::get<ChatSend>(*aliased).conversation_id, "c1");
  EXPECT_EQ(std::get<ChatSend>(*aliased).attachments.size(), 2u);
  EXPECT_TRUE(std::get<ChatSend>(*aliased).retry);

  auto positional = parse_client_message(R"(["chat.cancel","r2"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(std::get<ChatCancel>(*positional).rid, "r2");
  EXPECT_FALSE(std::get<ChatCancel>(*positional).conversation_id);

  auto ctx = parse_client_message(R"({"action":"ctx.subscribe","rid":"r3","conversationId":"c9"})");
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(std::get<ContextWindowGet>(*ctx).conversation_id, "c9");
}

TEST(WsClientMessage, RefusesMalformedActions) {
  struct Case {
    const char* text;
    const char* error_contains;
  };
  const Case cases[] = {
      {R"({"action":"chat.send","message":"hi"})", "missing field `rid`"},
      {R"({"action":"chat.send"})", "missing field `rid`"},
      {R"({"rid":"r1"})", "missing field `action`"},
      {R"({"action":"PING"})", "unknown variant `PING`"},
      {R"({"action":"chat.send","rid":1,"message":"hi"})", "invalid type: integer `1`"},
      {R"({"action":"chat.send","rid":"r","message":"hi","attachments":null})",
       "invalid type: null"},
      {R"({"action":"chat.send","rid":"r","message":"m","conversationId":"a","sessionId":"b"})",
       "duplicate field `conversationId`"},
      {R"({"action":"ctx.subscribe","rid":"r1"})", "missing field `conversationId`"},
      {R"("ping")", "invalid type"},
      {"null", "invalid type"},
      {"5", "invalid type"},
      {R"({"action":"ping"} x)", "trailing"},
      {"[]", "missing field `action`"},
      {R"(["ctx.subscribe","r1"])", "invalid length"},
      {R"(["chat.cancel","r1","c1","extra"])", "invalid length"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_client_message(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().find(c.error_contains), std::string::npos)
        << c.text << " -> " << got.error();
  }
}

}  // namespace
}  // namespace nolva::ws
