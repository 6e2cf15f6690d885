// The connection test of a model instance against the fake provider on 127.0.0.1: the URL
// each wire protocol is called at, and the health each outcome leaves.

#include "llm/router_probe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fakes/fake_llm_provider.hpp"

namespace nolva::llm::router {
namespace {

using fakes::Reply;

class RouterProbeTest : public ::testing::Test {
 protected:
  // One instance "i" of `model` at `api_base`, holding `status`.
  void configure(std::string model, std::string api_base,
                 instance::ModelStatus status = instance::StatusAvailable{}) {
    instance::ModelInstance i;
    i.id = "i";
    i.model_id = std::move(model);
    i.api_base = std::move(api_base);
    i.api_key = "k";
    i.status = std::move(status);
    router_.replace_tables(RouterTables{{i}, {}, {}});
  }
  std::expected<void, std::string> probe(const std::string& id = "i") {
    return harness_.run(probe_instance(router_, id));
  }
  std::string status() const { return instance::debug_text(router_.get_health().at("i")); }

  fakes::ProviderHarness harness_;
  fakes::FakeLlmProvider& fake_ = harness_.fake();
  ModelRouter router_;
};

TEST_F(RouterProbeTest, EachProtocolIsCalledAtItsPath) {
  const std::string base = fake_.base_url();
  struct Case {
    std::string model, api_base, path;
  };
  const std::vector<Case> cases = {
      {"unlisted-model", base + "/v1", "/v1/chat/completions"},
      {"unlisted-model", base + "/v1//", "/v1/chat/completions"},
      {"unlisted-model", base + "/x/chat/completions", "/x/chat/completions"},
      {"claude-sonnet-4-6", base + "/v1", "/v1/messages"},
      {"claude-sonnet-4-6", base + "/v1/", "/v1/messages"},
      {"claude-sonnet-4-6", base + "//", "/v1/messages"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    configure(c.model, c.api_base, instance::StatusQuotaExhausted{});
    const auto r = probe();
    ASSERT_TRUE(r) << c.api_base << ": " << r.error();
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), ++seen);
    EXPECT_EQ(sent.back().path, c.path) << c.api_base;
    EXPECT_EQ(
        boost::json::parse(sent.back().body),
        boost::json::parse(R"({"model":")" + c.model +
                           R"(","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})"));
    // A successful test makes the instance usable again.
    EXPECT_EQ(status(), "Available");
  }
}

TEST_F(RouterProbeTest, FailuresAreReportedToTheRouter) {
  configure("unlisted-model", fake_.base_url() + "/v1");
  const auto missing = probe("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Instance nope does not exist");

  fake_.enqueue(Reply::error(402));
  EXPECT_EQ(probe().error(), "余额不足，请充值后重试 (HTTP 402)");
  EXPECT_EQ(status(), "QuotaExhausted");

  // The body is cut at 300 bytes, never inside a character.
  std::string body = std::string(299, 'a') + "\u00e9" + std::string(700, 'b');
  fake_.enqueue(Reply::error(500, body));
  EXPECT_EQ(probe().error(), "HTTP 500 Internal Server Error: " + std::string(299, 'a'));
  EXPECT_TRUE(status().starts_with("NetworkError")) << status();

  fake_.enqueue(Reply::error(429));
  EXPECT_TRUE(probe().error().starts_with("HTTP 429 Too Many Requests: "));
  EXPECT_TRUE(status().starts_with("RateLimited")) << status();

  configure("unlisted-model", "http://127.0.0.1:1/v1");
  const auto refused = probe();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连接失败：")) << refused.error();
  EXPECT_TRUE(status().starts_with("NetworkError")) << status();
}

}  // namespace
}  // namespace nolva::llm::router
