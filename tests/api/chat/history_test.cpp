#include "api/chat/history.hpp"

#include <gtest/gtest.h>

#include "../api_fixture.hpp"
#include "db/conversations.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
using db::conversations::NewMessageRecord;

class ChatHistoryTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [] { return AuthView{true, "acc1"}; };
    start();
    db::conversations::upsert_chat_conversation_with_kind(pool(), "ses_1", "acc1",
                                                          std::string("Title"));
  }
  db::DbPool pool() { return state_.require_account().dbs.business; }
  void message(const std::string& role, const std::string& content) {
    NewMessageRecord r;
    r.kind = "message";
    r.role = role;
    r.content = content;
    db::conversations::append_message(pool(), "ses_1", r);
  }
  void tool_use(const std::string& json) {
    NewMessageRecord r;
    r.kind = "tool_use";
    r.tool_use_json = json;
    db::conversations::append_message(pool(), "ses_1", r);
  }
  void tool_result(const std::string& json) {
    NewMessageRecord r;
    r.kind = "tool_result";
    r.tool_result_json = json;
    db::conversations::append_message(pool(), "ses_1", r);
  }
  bj::object detail(const std::string& query = "") {
    auto r = call("GET", "/api/chat/conversations/ses_1" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_body(r).as_object();
  }
};

TEST_F(ChatHistoryTest, ToolCallsFoldIntoTheirAssistantMessage) {
  message("user", "hi");
  message("assistant", "let me look");
  tool_use(R"({"call_id":"c1","name":"search","arguments":{"q":"x"}})");
  tool_use(R"({"call_id":"c2","name":"read","arguments":{}})");
  tool_use(R"({"call_id":"c3","name":"write"})");
  tool_result(R"({"call_id":"c1","output":"found","duration_ms":12})");
  tool_result(R"({"call_id":"c2","output":"ok","error":""})");
  tool_result(R"({"call_id":"zz","output":"orphan"})");
  message("user", "and then?");
  tool_use(R"({"call_id":"c4","name":"late"})");
  tool_result(R"({"call_id":"c4","output":"Error: nope"})");

  auto d = detail();
  const auto& msgs = d.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].at("content"), "hi");
  EXPECT_EQ(msgs[0].at("id"), "1");
  const auto& calls = msgs[1].at("toolCalls").as_array();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(bj::serialize(calls[0]),
            R"({"callId":"c1","toolName":"search","args":{"q":"x"},"status":"completed",)"
            R"("output":"found","durationMs":12})");
  EXPECT_EQ(calls[1].at("status"), "error");  // an error string, even empty
  EXPECT_EQ(calls[2].at("status"), "running");
  EXPECT_TRUE(calls[2].at("args").is_null());
  // A call after a user message, without text before it, is that turn's own: a
  // placeholder after the question, not a part of the previous reply.
  EXPECT_EQ(msgs[2].at("content"), "and then?");
  EXPECT_FALSE(msgs[2].as_object().contains("toolCalls"));
  EXPECT_EQ(msgs[3].at("role"), "assistant");
  EXPECT_EQ(msgs[3].at("content"), "");
  const auto& late = msgs[3].at("toolCalls").as_array();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].at("callId"), "c4");
  EXPECT_EQ(late[0].at("status"), "error");
  EXPECT_EQ(d.at("oldestSeq"), 1);
  EXPECT_EQ(d.at("hasMore"), false);
  EXPECT_EQ(d.at("title"), "Title");
  EXPECT_EQ(d.at("windowLimit"), 50);
}

TEST_F(ChatHistoryTest, WindowStartingWithAToolCallGetsAPlaceholder) {
  message("assistant", "a");
  tool_use(R"({"call_id":"c1","name":"t"})");
  tool_result(R"({"call_id":"c1","output":"r"})");
  // Window of the newest two rows: the call and its result.
  auto d = detail("?limit=2");
  const auto& msgs = d.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("id"), "2");
  EXPECT_EQ(msgs[0].at("role"), "assistant");
  EXPECT_EQ(msgs[0].at("content"), "");
  EXPECT_EQ(msgs[0].at("toolCalls").as_array()[0].at("status"), "completed");
  EXPECT_EQ(d.at("hasMore"), true);
  EXPECT_EQ(detail("?limit=0").at("windowLimit"), 1);
  EXPECT_EQ(detail("?limit=1000").at("windowLimit"), 200);
}

TEST_F(ChatHistoryTest, EmptyUnknownAndMovedConversations) {
  auto empty = detail();
  EXPECT_TRUE(empty.at("messages").as_array().empty());
  EXPECT_TRUE(empty.at("oldestSeq").is_null());
  auto missing = call("GET", "/api/chat/conversations/ses_none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parse_body(missing).at("message"), "Session ses_none not found");
  auto no_key = json_call("PATCH", "/api/chat/conversations/ses_1", "{}");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(parse_body(no_key).at("message"), "缺 projectId 字段(移出分组请显式传 null)");
  EXPECT_EQ(json_call("PATCH", "/api/chat/conversations/ses_1", R"({"projectId":null})").status,
            200);
  auto list = parse_body(call("GET", "/api/chat/conversations?page=0")).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].at("projectId").is_null());
  EXPECT_TRUE(parse_body(call("GET", "/api/chat/conversations?pageSize=0")).as_array().empty());
  EXPECT_EQ(call("GET", "/api/chat/conversations?page=1&page=2").status, 400);
  EXPECT_EQ(call("DELETE", "/api/chat/conversations/ses_1").status, 200);
  EXPECT_EQ(call("GET", "/api/chat/conversations/ses_1").status, 404);
}

}  // namespace
}  // namespace nolva::api::test
