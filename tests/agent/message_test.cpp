#include "agent/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json.hpp"

namespace nolva::agent::message {
namespace {

TEST(AgentMessageJson, TagFirstThenCamelCaseFieldsInOrder) {
  struct Case {
    AgentMessage msg;
    const char* json;
  };
  const Case cases[] = {
      {{ContentDelta{"Hel"}}, R"({"type":"content_delta","delta":"Hel"})"},
      {{Content{"all"}}, R"({"type":"content","text":"all"})"},
      {{ContentReplace{"r"}}, R"({"type":"content_replace","text":"r"})"},
      {{Thinking{"正在压缩对话历史..."}}, R"({"type":"thinking","text":"正在压缩对话历史..."})"},
      {{ReasoningDelta{"d"}}, R"({"type":"reasoning_delta","delta":"d"})"},
      {AgentMessage::tool_call_start("c1", "task_ops", nullptr),
       R"({"type":"tool_call_start","callId":"c1","toolName":"task_ops","args":null})"},
      {AgentMessage::tool_call_result("c1", "task_ops", "ok"),
       R"({"type":"tool_call_result","callId":"c1","toolName":"task_ops","output":"ok","durationMs":0})"},
      {{ApprovalRequired{"c2", "file_ops", boost::json::parse(R"({"a":1})"), "write"}},
       R"({"type":"approval_required","callId":"c2","toolName":"file_ops","args":{"a":1},"permission":"write"})"},
      {{StatusChange{"running"}}, R"({"type":"status_change","status":"running"})"},
      {{TurnProgress{1, 30, "preparing LLM call"}},
       R"({"type":"turn_progress","turn":1,"maxTurns":30,"currentActivity":"preparing LLM call"})"},
      {{NarrationStuck{"I will click", "click"}},
       R"({"type":"narration_stuck","snippet":"I will click","triggerKeyword":"click"})"},
      {{Error{"boom", true}}, R"({"type":"error","message":"boom","recoverable":true})"},
      {{SystemNotification{"banner"}}, R"({"type":"system_notification","message":"banner"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.to_json_text(), c.json);
    EXPECT_EQ(util::json::dump(c.msg.to_json()), c.msg.to_json_text());
    EXPECT_EQ(c.msg.to_json().at("type").as_string(), c.msg.type());
  }
}

TEST(AgentMessageJson, ConstructorsCopyTheirArguments) {
  boost::json::value args = boost::json::parse(R"({"items":[]})");
  const auto start = AgentMessage::tool_call_start("id", "t", args);
  args.as_object()["items"] = 5;
  ASSERT_NE(start.get_if<ToolCallStart>(), nullptr);
  EXPECT_TRUE(start.get_if<ToolCallStart>()->args.at("items").is_array());
}

TEST(NotificationPriority, LowerCaseNames) {
  using notification::NotificationPriority;
  EXPECT_EQ(notification::priority_name(NotificationPriority::Now), "now");
  EXPECT_EQ(notification::priority_name(NotificationPriority::Next), "next");
  EXPECT_EQ(notification::priority_name(NotificationPriority::Later), "later");
}

}  // namespace
}  // namespace nolva::agent::message

namespace nolva::agent::message {
namespace {

TEST(RunChannel, PublishingWithoutSubscribersIsHarmlessAndLagIsReported) {
  RunChannel channel(kRunChannelCapacity);
  publish(channel, AgentMessage{StatusChange{"running"}});  // nobody listens: dropped

  auto late = channel.subscribe();
  for (int i = 0; i < 300; ++i) publish(channel, AgentMessage{ContentDelta{std::to_string(i)}});
  auto first = late.try_receive();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, runtime::RecvError::Kind::lagged);
  EXPECT_EQ(first.error().lagged, 44u);
  for (int i = 44; i < 300; ++i) {
    auto next = late.try_receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get_if<ContentDelta>()->delta, std::to_string(i));
  }
  EXPECT_EQ(late.try_receive().error().kind, runtime::RecvError::Kind::empty);
}

}  // namespace
}  // namespace nolva::agent::message
