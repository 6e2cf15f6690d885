#include "api/chat/conversation_raw.hpp"

#include <gtest/gtest.h>

#include "../api_fixture.hpp"
#include "db/conversations.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class ConversationRawTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [this] { return *auth_; };
    start();
    pool_.emplace(state_.require_account().dbs.business);
    for (const auto* conv : {"c1", "c2"})
      db::conversations::upsert_conversation(*pool_, conv, "agent_chat", 1, "{}", "acc1",
                                             std::string("ag1"), std::nullopt, std::nullopt,
                                             std::nullopt);
  }
  void event(const std::string& conv, const std::string& agent, const std::string& type,
             const std::string& payload, std::int64_t at,
             std::optional<std::string> dispatch = std::nullopt) {
    auto conn = pool_->get();
    conn->execute(
        "INSERT INTO agent_runtime_events (conversation_id, agent_id, event_type, payload_json, "
        "created_at, dispatch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        conv, agent, type, payload, at, dispatch);
  }
  void llm_call(const std::string& agent, const std::string& status, std::int64_t tokens) {
    auto conn = pool_->get();
    conn->execute(
        "INSERT INTO agent_call_log (created_at_ms, kind, status, agent_id, sum_tokens) VALUES "
        "(1, 'llm', ?1, ?2, ?3)",
        status, agent, tokens);
  }
  std::shared_ptr<AuthView> auth_ = std::make_shared<AuthView>(AuthView{true, "acc1"});
  std::optional<db::DbPool> pool_;
};

TEST_F(ConversationRawTest, SummariesPerRequestedAgent) {
  event("c1", "ag1", "turn_progress", R"({"turn":3})", 100);
  event("c1", "ag1", "turn_progress", R"({"turn":5})", 110);
  event("c1", "ag1", "turn_progress", R"({"turn":2})", 120, "d1");
  event("c2", "ag1", "turn_progress", R"({"turn":"x"})", 130);
  event("c2", "ag1", "thinking", "not json", 140);
  llm_call("ag1", "completed", 40);
  llm_call("ag1", "failed", 1000);
  llm_call("ag2", "completed", 7);

  auto r = call("GET", "/api/conversations/runtime-summary?agent_ids=,ag1,%20ag2%20,,ag1,");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"summaries":[)"
      R"({"agentId":"ag1","totalTurns":7,"lastEventAt":140,"conversationCount":2,"totalTokens":40},)"
      R"({"agentId":"ag2","totalTurns":0,"lastEventAt":null,"conversationCount":0,"totalTokens":7},)"
      R"({"agentId":"ag1","totalTurns":7,"lastEventAt":140,"conversationCount":2,"totalTokens":40}]})");
  EXPECT_EQ(call("GET", "/api/conversations/runtime-summary?agent_ids=,%20,").body,
            R"({"summaries":[]})");

  auto raw = parse_body(call("GET", "/api/conversations/c2/raw?limit=0"));
  ASSERT_EQ(raw.at("runtime_events").as_array().size(), 1u);
  EXPECT_TRUE(raw.at("runtime_events").as_array()[0].at("payload").is_null());
  EXPECT_EQ(parse_body(call("GET", "/api/conversations/by-agent/ag1")).at("count"), 2);

  *auth_ = AuthView{false, ""};
  auto refused = call("GET", "/api/conversations/by-agent/ag1");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(parse_body(refused).at("message"), "not authenticated");
}

}  // namespace
}  // namespace nolva::api::test
