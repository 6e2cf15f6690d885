#include "platform/message_types.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "util/json.hpp"

namespace nolva::platform {
namespace {

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

bool looks_like_now(const std::string& t) {
  return t.size() >= 25 && t.starts_with("20") && t.ends_with("+00:00");
}

TEST(PlatformWsEventTest, CreatedAtResolution) {
  struct Case {
    const char* json;
    const char* created_at;  // nullptr: now
  };
  const Case cases[] = {
      {R"({"createdAt":"2026-01-02T03:04:05+08:00","timestamp":1500})", "2026-01-02T03:04:05+08:00"},
      {R"({"timestamp":"not a date"})", "not a date"},
      {R"({"timestamp":""})", ""},
      {R"({"timestamp":1500})", "1970-01-01T00:00:01+00:00"},
      {R"({"timestamp":-1500})", "1969-12-31T23:59:59+00:00"},
      {R"({"created_at":"","timestamp":0})", "1970-01-01T00:00:00+00:00"},
      {R"({"timestamp":1.5e12})", nullptr},
      {R"({"timestamp":true})", nullptr},
      {R"({"timestamp":18446744073709551615})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = read_ws_event(parse(c.json));
    ASSERT_TRUE(e) << e.error().what();
    const auto m = e->to_platform_message();
    if (c.created_at) {
      EXPECT_EQ(m.created_at, c.created_at);
    } else {
      EXPECT_TRUE(looks_like_now(m.created_at)) << m.created_at;
    }
  }
}

TEST(PlatformWsEventTest, ConversionAndRefusals) {
  auto e = read_ws_event(parse(
      R"({"type":"chat","conversation_id":"c1","message_id":"m1","from":"a1","from_name":"Ann",
          "sender_type":"agent","text":"hi","status":null})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->status);
  auto m = e->to_platform_message();
  EXPECT_TRUE(looks_like_now(m.created_at));
  m.created_at = "T";
  EXPECT_EQ(util::json::dump(m.to_json()),
            R"({"id":"m1","conversationId":"c1","senderAgentId":"a1","senderName":"Ann","content":"hi","messageType":"text","source":"agent","isRead":false,"createdAt":"T"})");
  EXPECT_EQ(m.to_json().as_object().size(), 9u);

  for (const char* bad : {R"({"type":"a","eventType":"b"})", R"({"text":"a","content":"b"})",
                          R"({"content":null})", R"({"content":5})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_ws_event(parse(bad)));
  }
  EXPECT_NE(std::string(read_ws_event(parse(R"({"text":"a","content":"b"})")).error().what())
                .find("duplicate field `content`"),
            std::string::npos);
}

TEST(ActionQueueItemTest, ContentIdsAndNumbers) {
  struct Case {
    const char* json;
    const char* id;
    const char* content;
  };
  const Case cases[] = {
      {R"({"id":"reply:reply:7","title":"新消息：你好：再见"})", "aq_7", "你好：再见"},
      {R"({"id":"9","title":"Label: text","lastMessageId":"  "})", "aq_9", " text"},
      {R"({"id":"9","title":"no colon","last_message_id":" m-5 "})", "m-5", "no colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = read_action_queue_item(parse(c.json));
    ASSERT_TRUE(a) << a.error().what();
    const auto m = a->to_platform_message();
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.content, c.content);
    EXPECT_EQ(m.source, "human");
    EXPECT_TRUE(looks_like_now(m.created_at));
  }
  auto a = read_action_queue_item(parse(
      R"({"id":"1","waitingMinutes":5,"similarity":null,"priority":-3,"lastMessageSource":" agent ","lastMessageAt":" 2026-01-01T00:00:00Z "})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->waiting_minutes, 5.0);
  EXPECT_FALSE(a->similarity);
  EXPECT_EQ(a->priority, -3);
  EXPECT_EQ(a->to_platform_message().source, "agent");
  EXPECT_EQ(a->to_platform_message().created_at, "2026-01-01T00:00:00Z");
  for (const char* bad : {R"({"priority":2147483648})", R"({"priority":1.5})", R"({"priority":null})",
                          R"({"waitingMinutes":"5"})", R"({"type":"a","action_type":"b"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_action_queue_item(parse(bad)));
  }
}

TEST(PlatformMessageTest, ReadsAliasesAndDefaults) {
  auto m = read_platform_message(parse(R"({"nickname":"Bo","is_read":true})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sender_name, "Bo");
  EXPECT_TRUE(m->is_read);
  EXPECT_EQ(m->message_type, "text");
  EXPECT_EQ(m->source, "human");
  m->status = "sent";
  EXPECT_EQ(m->to_json().as_object().size(), 10u);
  EXPECT_FALSE(read_platform_message(parse(R"({"isRead":"yes"})")));
}

}  // namespace
}  // namespace nolva::platform
