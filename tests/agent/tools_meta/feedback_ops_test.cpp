#include "agent/tools/meta/feedback_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "util/json.hpp"

namespace nolva::agent::tools::meta {
namespace {

namespace bj = boost::json;

// Keeps every body it is given; answers a fixed reply or fails with a fixed text.
class FakeSubmitter : public FeedbackSubmitter {
 public:
  std::vector<std::string> bodies;
  std::optional<std::string> failure;

  boost::asio::awaitable<bj::value> post_feedback(bj::object body, const AgentContext&) override {
    bodies.push_back(util::json::dump(body));
    if (failure) throw std::runtime_error(*failure);
    co_return bj::parse(R"({"id":"fb_1"})");
  }
};

ToolResult call(Tool& tool, const std::string& json) {
  AgentContext ctx("ses_1", "agent_7", nullptr);
  boost::asio::io_context io;
  auto f =
      boost::asio::co_spawn(io, execute_tool(tool, bj::parse(json), ctx), boost::asio::use_future);
  io.run();
  return f.get();
}

std::string submit(const std::string& data) { return R"({"type":"submit","data":)" + data + "}"; }

TEST(FeedbackOps, SubmitsValidReportsAndReportsEachFaultyOne) {
  auto fake = std::make_shared<FakeSubmitter>();
  FeedbackOpsTool tool(fake);
  const auto r = call(
      tool, R"({"items":[)" + submit(R"({"category":"bug","content":"  tool X fails  ","title":"  ",
                          "severity":"high","context":{"agent_id":"x","tool_name":"y"}})") +
                "," + submit(R"({"category":"Bug","content":"whatever"})") + "," +
                submit(R"({"category":"bug","content":"  abcd  "})") + "," +
                submit(R"({"category":"bug","content":"valid body","severity":"High"})") + "," +
                submit(R"({"category":"idea","content":"no","severity":"High"})") + "," +
                submit(R"({"category":"other","content":"as text","context":"plain"})") + "]}");
  ASSERT_FALSE(r.is_error) << r.content;
  const auto results = bj::parse(r.content).at("results").as_array();
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(
      util::json::dump(results[0]),
      R"({"ok":true,"data":{"submitted":true,"category":"bug","platform_response":{"id":"fb_1"}}})");
  const std::vector<std::string> errors = {
      "invalid category 'Bug'; must be one of: bug, feature, improvement, question, other",
      "content too short (min 5 chars)",
      "invalid severity 'High'; must be one of: low, medium, high, critical",
      "invalid category 'idea'; must be one of: bug, feature, improvement, question, other"};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(util::json::dump(results[i + 1]),
              util::json::dump(bj::object{{"ok", false}, {"error", errors[i]}}));
  }
  ASSERT_EQ(fake->bodies.size(), 2u);
  EXPECT_EQ(fake->bodies[0],
            R"({"source":"desktop_agent","category":"bug","content":"tool X fails",)"
            R"("app_version":"0.2.2","os":"linux","os_version":"unix","severity":"high",)"
            R"("context":{"agent_id":"agent_7","tool_name":"y","session_id":"ses_1"}})");
  EXPECT_TRUE(fake->bodies[1].ends_with(R"("context":"plain"})")) << fake->bodies[1];
}

TEST(FeedbackOps, ContentLengthCountsCharacters) {
  auto fake = std::make_shared<FakeSubmitter>();
  FeedbackOpsTool tool(fake);
  std::string chinese;
  for (int i = 0; i < 5000; ++i) chinese += "中";
  auto r = call(
      tool, R"({"items":[)" + submit(R"({"category":"bug","content":")" + chinese + "\"}") + "]}");
  EXPECT_FALSE(r.is_error);
  r = call(tool,
           R"({"items":[)" + submit(R"({"category":"bug","content":")" + chinese + "中\"}") + "]}");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.content.find("content too long (max 5000 chars)"), std::string::npos);
  EXPECT_FALSE(r.content.starts_with("Error: "));
  EXPECT_EQ(fake->bodies.size(), 1u);
  EXPECT_EQ(
      fake->bodies[0].find("\"context\":{\"agent_id\":\"agent_7\",\"session_id\":\"ses_1\"}") ==
          std::string::npos,
      false);
}

TEST(FeedbackOps, UnwiredPlatformSaysFeedbackCannotBeSentYet) {
  FeedbackOpsTool tool;  // the default submitter
  const auto r =
      call(tool, R"({"items":[)" + submit(R"({"category":"bug","content":"hello there"})") +
                     R"(,{"type":"list_categories","data":null}]})");
  ASSERT_FALSE(r.is_error);
  const auto results = bj::parse(r.content).at("results").as_array();
  EXPECT_TRUE(std::string(results[0].at("error").as_string())
                  .starts_with("platform /feedback request failed: feedback cannot be sent yet"));
  EXPECT_EQ(util::json::dump(results[1]),
            R"({"ok":true,"data":{"categories":["bug","feature","improvement","question","other"],)"
            R"("severities":["low","medium","high","critical"]}})");

  const auto empty = call(tool, R"({"items":[]})");
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(empty.content, "{\n  \"results\": []\n}");

  const auto bad = call(tool, R"({"items":[{"type":"list_categories","data":{}}]})");
  EXPECT_TRUE(bad.content.starts_with("Error: bad params: ")) << bad.content;
}

}  // namespace
}  // namespace nolva::agent::tools::meta
