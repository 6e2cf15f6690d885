// The LLM service over the router, the rate limiter and real protocol clients talking to the
// fake provider: failover on a rate limit, call records, clamping; and the rate limiter on a
// hand-driven clock.

#include "llm/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <map>

#include "fakes/fake_llm_provider.hpp"
#include "llm/rate_limiter.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::llm {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::Reply;
using instance::ModelRole;
using types::Message;

class ServiceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return harness_.run(std::move(a));
  }

  // Options whose sink keeps every call record.
  service::ServiceOptions recording() {
    service::ServiceOptions options;
    options.record_sink = [this](const service::CallRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    };
    return options;
  }
  std::vector<service::CallRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  instance::ModelInstance inst(std::string id) {
    instance::ModelInstance i;
    i.id = id;
    i.model_id = "model-" + id;
    i.api_base = fake_->base_url() + "/v1";
    i.api_key = "key-" + id;
    return i;
  }

  std::string model_of_request(std::size_t n) {
    return std::string(json::parse(fake_->requests().at(n).body).at("model").as_string());
  }

  std::mutex mu_;
  std::vector<service::CallRecord> records_;
  fakes::ProviderHarness harness_;
  fakes::FakeLlmProvider* fake_ = &harness_.fake();
  instance::TimePoint utc_ = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
};

TEST_F(ServiceTest, RateLimitFailsOverOnceAndSkipsTheInstanceFor60s) {
  router::RouterTables tables;
  tables.instances = {inst("a"), inst("b")};
  tables.roles[ModelRole::Chat] = {"a", {"b"}, "a", false, ModelRole::Chat};
  auto router = std::make_shared<router::ModelRouter>(tables, [this] { return utc_; });
  service::LlmService svc(router, recording());

  fake_->enqueue(Reply::error(429, "slow down"));
  fake_->enqueue(Reply::text_reply({"from b"}));
  service::CallerContext caller{"agent", "ag_1", std::nullopt, std::nullopt};
  auto r = run(svc.send(ModelRole::Chat, {Message::user("hi")}, {}, caller));
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->content, "from b");
  ASSERT_EQ(fake_->request_count(), 2u);
  EXPECT_EQ(model_of_request(0), "model-a");
  EXPECT_EQ(model_of_request(1), "model-b");
  {
    const auto records = this->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model, "model-b");
    EXPECT_EQ(records[0].status, "completed");
    EXPECT_EQ(records[0].sum, 18u);
    EXPECT_EQ(records[0].agent_id, "ag_1");
    EXPECT_FALSE(records[0].dispatch_id);
  }

  // Within 60 s the rate-limited instance is not asked at all.
  utc_ += 59s;
  ASSERT_TRUE(run(svc.send(ModelRole::Chat, {Message::user("hi")}, {})));
  EXPECT_EQ(model_of_request(2), "model-b");
  utc_ += 1s;
  ASSERT_TRUE(run(svc.send(ModelRole::Chat, {Message::user("hi")}, {})));
  EXPECT_EQ(model_of_request(3), "model-a");
}

TEST_F(ServiceTest, SingleInstanceFailureIsReturnedAfterOneCall) {
  router::RouterTables tables;
  tables.instances = {inst("a")};
  tables.roles[ModelRole::Chat] = {"a", {}, "a", false, ModelRole::Chat};
  auto router = std::make_shared<router::ModelRouter>(tables, [this] { return utc_; });
  service::LlmService svc(router);
  fake_->enqueue(Reply::error(401, "who are you"));
  const auto r = run(svc.send(ModelRole::Chat, {Message::user("hi")}, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().what(), "Invalid API key: who are you");
  EXPECT_EQ(fake_->request_count(), 1u);
}

TEST_F(ServiceTest, MaxTokensClampedToTheInstanceLimit) {
  router::RouterTables tables;
  tables.instances = {inst("a")};
  tables.roles[ModelRole::Chat] = {"a", {}, "a", false, ModelRole::Chat};
  tables.limits["a"] = router::InstanceLimits{std::nullopt, 4096};
  service::LlmService svc(std::make_shared<router::ModelRouter>(tables));
  types::InferenceConfig config;
  config.max_tokens = 8192;
  ASSERT_TRUE(run(svc.send(ModelRole::Chat, {Message::user("hi")}, config)));
  EXPECT_EQ(json::parse(fake_->requests().at(0).body).at("max_tokens"), 4096);
  EXPECT_EQ(config.max_tokens, 8192u);
}

TEST_F(ServiceTest, StreamRecordsCompletedWithUsageOrCancelledWhenDropped) {
  router::RouterTables tables;
  tables.instances = {inst("a")};
  tables.roles[ModelRole::Chat] = {"a", {}, "a", false, ModelRole::Chat};
  service::LlmService svc(std::make_shared<router::ModelRouter>(tables), recording());
  fake_->enqueue(Reply::text_reply({"a", "b"}));
  fake_->enqueue(Reply::text_reply({"c", "d"}));
  const std::vector<Message> messages{Message::user("hi")};
  const types::InferenceConfig config;
  run([&]() -> asio::awaitable<int> {
    auto s = co_await svc.stream(ModelRole::Chat, messages, config);
    while (co_await (*s)->next()) {
    }
    auto dropped = co_await svc.stream(ModelRole::Chat, messages, config);
    co_await (*dropped)->next();
    co_return 0;
  }());
  const auto records = this->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, "completed");
  EXPECT_EQ(records[0].input, 11u);
  EXPECT_TRUE(records[0].stream);
  EXPECT_EQ(records[1].status, "cancelled");
}

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }

  // Starts an acquire that holds its permit until the test releases it.
  void start_acquire(rate_limiter::LlmRateLimiter& limiter, const std::string& id) {
    asio::co_spawn(
        rt_.executor(),
        [&limiter, id, this]() -> asio::awaitable<void> {
          auto permit = co_await limiter.acquire(id);
          std::lock_guard lock(mu_);
          ++admitted_[id];
          held_[id].push_back(std::move(permit));
        },
        asio::detached);
  }
  std::size_t admitted(const std::string& id) {
    std::lock_guard lock(mu_);
    return admitted_[id];
  }
  void release_one(const std::string& id) {
    std::lock_guard lock(mu_);
    held_[id].erase(held_[id].begin());
  }

  runtime::ManualClock clock_;
  std::mutex mu_;
  std::map<std::string, std::size_t> admitted_;
  std::map<std::string, std::vector<rate_limiter::RatePermit>> held_;
  // Last: stopped first, so no coroutine outlives what it uses.
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
};

TEST_F(RateLimiterTest, AdmitsTheBurstThenSpacesRequests) {
  rate_limiter::LlmRateLimiter limiter(clock_);
  limiter.configure_instance("a", 10, 3);  // one request per 20 s, burst 3
  for (int i = 0; i < 5; ++i) start_acquire(limiter, "a");
  ASSERT_TRUE(testing::wait_until([&] { return admitted("a") == 3 && clock_.sleepers() == 2; }));
  clock_.advance(20s - 1ns);
  EXPECT_EQ(admitted("a"), 3u);
  clock_.advance(1ns);
  ASSERT_TRUE(testing::wait_until([&] { return admitted("a") == 4 && clock_.sleepers() == 1; }));
  clock_.advance(20s);
  ASSERT_TRUE(testing::wait_until([&] { return admitted("a") == 5; }));
}

TEST_F(RateLimiterTest, ConcurrencyBoundPerInstanceAndZeroMeansOne) {
  rate_limiter::LlmRateLimiter limiter(clock_);
  limiter.configure_instance("a", 2, 1000);
  limiter.configure_instance("zero", 0, 0);
  for (int i = 0; i < 3; ++i) start_acquire(limiter, "a");
  ASSERT_TRUE(testing::wait_until([&] { return admitted("a") == 2; }));
  // Another instance is not held back by the first.
  start_acquire(limiter, "zero");
  ASSERT_TRUE(testing::wait_until([&] { return admitted("zero") == 1; }));
  EXPECT_EQ(admitted("a"), 2u);
  release_one("a");
  ASSERT_TRUE(testing::wait_until([&] { return admitted("a") == 3; }));

  // "zero": one call at a time, then one per minute.
  start_acquire(limiter, "zero");
  release_one("zero");
  ASSERT_TRUE(testing::wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(admitted("zero"), 1u);
  clock_.advance(60s);
  ASSERT_TRUE(testing::wait_until([&] { return admitted("zero") == 2; }));
}

}  // namespace
}  // namespace nolva::llm
