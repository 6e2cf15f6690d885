#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "dispatch/service.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class DispatchRoutes : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    // The server keeps a copy of the state: its accessors read what the test sets later.
    state_.auth = [this] { return auth_; };
    state_.dispatch = [this] { return service_; };
  }
  void TearDown() override {
    if (service_) run(service_->stop());
  }

  void with_service(dispatch::DispatchOptions options = {}, bool start_it = true) {
    const auto dbs = state_.account()->dbs;
    options.timers.clear();
    options.emit_foreground = false;
    service_ = std::make_shared<dispatch::DispatchService>(dbs.queue, dbs.business, state_.hub,
                                                           options);
    if (start_it) service_->start(account_token_.child());
  }

  std::vector<std::string> trail_states(const std::string& id) {
    auto r = call("GET", "/api/dispatches/" + id + "/trace");
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> states;
    const auto events = parse_body(r);
    for (const auto& e : events.as_array()) {
      states.emplace_back(e.at("state").as_string());
    }
    return states;
  }

  AuthView auth_{true, "acct-1"};
  runtime::CancellationToken account_token_;
  std::shared_ptr<dispatch::DispatchService> service_;
};

TEST_F(DispatchRoutes, InjectedTaskWithoutSubscriberIsTracedAndCancelled) {
  with_service();
  start();
  auto r = json_call("POST", "/api/dispatches/inject",
                     R"({"lane":"USER","eventType":"order.check","identityId":"u1","data":{"n":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = parse_body(r);
  EXPECT_TRUE(body.at("ok").as_bool());
  const std::string id(body.at("taskId").as_string());

  ASSERT_TRUE(nolva::testing::wait_until([&] { return trail_states(id).size() >= 3; }));
  EXPECT_EQ(trail_states(id), (std::vector<std::string>{"created", "queued", "no_subscriber"}));
  // The row is ended right after the outcome is recorded.
  bj::value row;
  ASSERT_TRUE(nolva::testing::wait_until([&] {
    row = parse_body(call("GET", "/api/queue/" + id));
    return row.at("state").as_string() == "cancelled";
  }));
  EXPECT_EQ(row.at("lane").as_string(), "user");

  auto stats = call("GET", "/api/queue/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_TRUE(parse_body(stats).as_object().contains("by_priority"));
  auto list = call("GET", "/api/queue?state=%20CANCELLED%20&limit=99999");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(parse_body(list).as_array().size(), 1u);
}

TEST_F(DispatchRoutes, FailuresAnswerAnErrorStatus) {
  start();
  // No dispatch service for the mounted account.
  auto none = json_call("POST", "/api/dispatches/inject", R"({"lane":"user","identityId":"u"})");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(parse_body(none).at("message").as_string(), "DispatchTask pipeline not initialized");
  with_service();
  auto unknown = json_call("POST", "/api/dispatches/inject", R"({"eventType":"nope"})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(parse_body(unknown).at("message").as_string(), "Unknown event type: nope");
  auto no_identity = json_call("POST", "/api/dispatches/inject", R"({"lane":"user"})");
  EXPECT_EQ(no_identity.status, 400) << no_identity.body;
  auto missing = call("GET", "/api/queue/dsp_0000000000000000");
  EXPECT_EQ(missing.status, 404);
  auto cancel = call("POST", "/api/queue/dsp_0000000000000000/cancel");
  EXPECT_EQ(cancel.status, 404);
  auto bad_limit = call("GET", "/api/dispatches/history?limit=abc");
  EXPECT_EQ(bad_limit.status, 400);
  auth_ = AuthView{};
  EXPECT_EQ(call("GET", "/api/queue").status, 401);
}

TEST_F(DispatchRoutes, InjectIntoAFullIntakeAnswers503) {
  dispatch::DispatchOptions o;
  o.intake_capacity = 1;
  with_service(o, /*start_it=*/false);  // nothing takes from the intake
  start();
  ASSERT_TRUE(service_->try_offer(dispatch::make_task("order.x", dispatch::DispatchCategory::Order,
                                                      dispatch::DispatchSource::Internal)));
  auto r = json_call("POST", "/api/dispatches/inject",
                     R"({"lane":"user","eventType":"order.y","identityId":"u"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parse_body(r).at("message").as_string(), "Failed to inject task: dispatch intake is full");
}

TEST_F(DispatchRoutes, CancelFromTheQueueMonitor) {
  with_service({}, /*start_it=*/false);
  start();
  auto task = dispatch::make_task("order.x", dispatch::DispatchCategory::Order,
                                  dispatch::DispatchSource::Internal);
  service_->store()->enqueue(task);
  auto r = json_call("POST", "/api/queue/" + task.id + "/cancel", R"({"reason":"no longer needed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = parse_body(r);
  EXPECT_TRUE(body.at("cancelled").as_bool());
  EXPECT_EQ(body.at("prev_state").as_string(), "pending");
  EXPECT_EQ(body.at("actor").as_string(), "user:acct-1");
  EXPECT_EQ(body.at("cancelled_count").as_int64(), 1);
  const auto row = service_->store()->get(task.id);
  EXPECT_EQ(row->cancel_reason, "no longer needed");
}

}  // namespace
}  // namespace nolva::api::test
