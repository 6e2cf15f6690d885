// The fake provider scripted over its own socket, as a test in another process drives it:
// queued replies in order, a new default, a held stream and its release, refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "fakes/fake_llm_provider.hpp"
#include "net/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;

class FakeControlTest : public ::testing::Test {
 protected:
  net::HttpResponse post(const std::string& path, const std::string& body,
                         const net::StreamHandlers* stream = nullptr) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = harness_.fake().base_url() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = std::chrono::seconds(60);
    return net::perform(r, stream);
  }
  // One one-shot OpenAI-compatible completion.
  net::HttpResponse complete() {
    return post("/v1/chat/completions", R"({"model":"m","messages":[]})");
  }
  static std::string content_of(const net::HttpResponse& r) {
    return std::string(
        bj::parse(r.body).at("choices").at(0).at("message").at("content").as_string());
  }
  bj::object counts() {
    net::HttpRequest r;
    r.url = harness_.fake().base_url() + "/__fake/requests";
    return bj::parse(net::perform(r).body).as_object();
  }

  fakes::ProviderHarness harness_;
};

TEST_F(FakeControlTest, ControlRoutesAreOffUnlessEnabled) {
  EXPECT_EQ(post("/__fake/replies", R"([{"text":"scripted"}])").status, 404);
  EXPECT_EQ(content_of(complete()), "Hello from the fake provider.");
}

TEST_F(FakeControlTest, QueuedRepliesAnswerTheNextRequestsInOrderThenTheDefault) {
  harness_.fake().enable_control();
  const auto queued = post("/__fake/replies", R"([
    {"text": ["Hi", " there"]},
    {"tool_calls": [{"id": "call_7", "name": "skill_ops", "arguments": {"op": "list"}}]},
    {"status": 402, "error_body": "{\"error\":{\"message\":\"no credit\"}}"}
  ])");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(bj::parse(queued.body).at("queued"), 3);
  ASSERT_EQ(post("/__fake/default", R"({"text": "the new default"})").status, 200);

  EXPECT_EQ(content_of(complete()), "Hi there");
  const auto call =
      bj::parse(complete().body).at("choices").at(0).at("message").at("tool_calls").at(0);
  EXPECT_EQ(call.at("id"), "call_7");
  EXPECT_EQ(call.at("function").at("name"), "skill_ops");
  EXPECT_EQ(bj::parse(call.at("function").at("arguments").as_string()),
            bj::parse(R"({"op":"list"})"));
  const auto refused = complete();
  EXPECT_EQ(refused.status, 402);
  EXPECT_NE(refused.body.find("no credit"), std::string::npos);
  EXPECT_EQ(content_of(complete()), "the new default");
  EXPECT_EQ(content_of(complete()), "the new default");
  // Control requests are not model requests.
  EXPECT_EQ(counts().at("count"), 5);
}

TEST_F(FakeControlTest, AReplyForStreamedRequestsLeavesOneShotRequestsTheDefault) {
  harness_.fake().enable_control();
  ASSERT_EQ(post("/__fake/replies", R"([{"text": "for the stream", "streamed": true}])").status,
            200);
  // A one-shot request in between does not take it.
  EXPECT_EQ(content_of(complete()), "Hello from the fake provider.");
  const auto streamed =
      post("/v1/chat/completions", R"({"model":"m","stream":true,"messages":[]})");
  EXPECT_NE(streamed.body.find("for the stream"), std::string::npos) << streamed.body;
  EXPECT_EQ(content_of(complete()), "Hello from the fake provider.");
}

TEST_F(FakeControlTest, AHeldStreamWaitsForTheReleaseThenEnds) {
  harness_.fake().enable_control();
  ASSERT_EQ(post("/__fake/replies", R"([{"text": ["before", "after"], "hold": true}])").status,
            200);
  std::mutex mu;
  std::string received;
  net::StreamHandlers stream;
  stream.on_chunk = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    received += chunk;
    return true;
  };
  std::atomic<bool> done = false;
  std::thread client([&] {
    post("/v1/chat/completions", R"({"model":"m","stream":true,"messages":[]})", &stream);
    done = true;
  });
  const auto seen = [&](std::string_view text) {
    std::lock_guard lock(mu);
    return received.find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return seen("before"); }));
  // Held after the first event: still open, the rest not sent.
  EXPECT_EQ(counts().at("in_flight"), 1);
  EXPECT_FALSE(seen("after"));
  EXPECT_FALSE(done);

  ASSERT_EQ(post("/__fake/release", "").status, 200);
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  client.join();
  EXPECT_TRUE(seen("after"));
  EXPECT_TRUE(seen("[DONE]"));
  EXPECT_EQ(counts().at("in_flight"), 0);
}

TEST_F(FakeControlTest, ABadReplyIsRefusedAndNothingOfItsListIsQueued) {
  harness_.fake().enable_control();
  const struct {
    const char* route;
    const char* body;
    const char* error;
  } cases[] = {
      {"/__fake/replies", R"({"text":"not a list"})", "must be a JSON array"},
      {"/__fake/replies", R"([{"text":"fine"},{"txet":"typo"}])",
       "reply 1: unknown reply member `txet`"},
      {"/__fake/replies", R"([{"tool_calls":[{"id":"c"}]}])", "needs a name"},
      {"/__fake/replies", R"([{"status":42}])", "status must be an HTTP status"},
      {"/__fake/default", R"({"hold":"yes"})", "hold must be true or false"},
      {"/__fake/default", R"({"streamed":1})", "streamed must be true or false"},
      {"/__fake/default", "not json", "not JSON"},
      {"/__fake/nothing", "[]", "no such control route"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.route, c.body);
    EXPECT_NE(r.status, 200) << c.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(content_of(complete()), "Hello from the fake provider.");
}

}  // namespace
}  // namespace nolva::testing
