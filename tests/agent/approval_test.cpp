#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>

#include "agent/tools/approval/requests.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "db/approvals.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::tools::approval {
namespace {

namespace asio = boost::asio;

class RecordingHub : public ApprovalHub {
 public:
  void approval_request_created(const ApprovalCreatedEvent& e) override {
    std::lock_guard lock(mu_);
    log_.push_back("created " + e.id + " " + e.agent_name);
  }
  void approval_count_changed(std::uint32_t n) override {
    std::lock_guard lock(mu_);
    log_.push_back("count " + std::to_string(n));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

class ApprovalWaitTest : public ::testing::Test {
 protected:
  ApprovalWaitTest()
      : pool_(db::DbPool::open((dir_ / "nolvaai.db").string(), db::PoolScope::Business)),
        rt_({.io_threads = 2, .blocking_threads = 2}) {
    rt_.start();
  }

  std::string create(const std::string& title = "t", const std::string& identity = "me") {
    NewApproval a;
    a.identity_id = identity;
    a.agent_id = "main";
    a.conversation_id = "c1";
    a.title = title;
    a.question = "ok?";
    return runtime::testing::run(rt_.executor(), create_approval_request(pool_, hub_, a));
  }

  std::future<WaitOutcome> start_wait(const std::string& id, std::uint64_t timeout_ms = 600'000,
                                      runtime::CancellationToken token = {}) {
    return asio::co_spawn(rt_.executor(),
                          wait_for_approval(id, timeout_ms, std::move(token), pool_, waiters_),
                          asio::use_future);
  }

  // Stores the answer the way the respond route does: guarded update, then wake.
  bool answer(const std::string& id, const std::string& response) {
    auto conn = pool_.get();
    if (!db::approval_requests::respond(*conn, id, response)) return false;
    waiters_.fire_waiter(id, ApprovalWakeup{"resolved", response});
    return true;
  }

  static WaitOutcome get(std::future<WaitOutcome>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  testing::TempDir dir_;
  db::DbPool pool_;
  RecordingHub hub_;
  ApprovalWaiters waiters_;
  runtime::Runtime rt_;
};

TEST_F(ApprovalWaitTest, AnswerWakesTheWaiterAndASecondAnswerLoses) {
  const std::string id = create();
  auto wait = start_wait(id);
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains(id); }));

  EXPECT_TRUE(answer(id, "approve"));
  const auto outcome = get(wait);
  const auto* answered = std::get_if<outcome::Answered>(&outcome);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->wakeup.status, "resolved");
  EXPECT_EQ(answered->wakeup.response, "approve");

  EXPECT_FALSE(answer(id, "reject"));
  EXPECT_FALSE(waiters_.fire_waiter(id, ApprovalWakeup{"resolved", "reject"}));
  auto conn = pool_.get();
  EXPECT_EQ(db::approval_requests::get_by_id(*conn, id)->response, "approve");
}

TEST_F(ApprovalWaitTest, NewerWaiterSupersedesTheOlderOneCleanly) {
  const std::string id = create();
  auto older = start_wait(id);
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains(id); }));
  auto newer = start_wait(id);
  EXPECT_TRUE(std::holds_alternative<outcome::Superseded>(get(older)));
  // The older wait ended without removing the newer waiter's entry.
  EXPECT_TRUE(waiters_.contains(id));

  EXPECT_TRUE(answer(id, "approved"));
  const auto outcome = get(newer);
  ASSERT_TRUE(std::holds_alternative<outcome::Answered>(outcome));
  EXPECT_FALSE(waiters_.contains(id));
}

TEST_F(ApprovalWaitTest, AnsweredRowReturnsAtOnceAndTimeoutAndStopEndTheWait) {
  const std::string done = create();
  {
    auto conn = pool_.get();
    db::approval_requests::cancel(*conn, done);
  }
  auto at_once = start_wait(done);
  const auto first = get(at_once);
  ASSERT_TRUE(std::holds_alternative<outcome::Answered>(first));
  EXPECT_EQ(std::get<outcome::Answered>(first).wakeup.status, "cancelled");
  EXPECT_FALSE(std::get<outcome::Answered>(first).wakeup.response);
  EXPECT_FALSE(waiters_.contains(done));

  auto timed = start_wait(create(), 20);
  EXPECT_TRUE(std::holds_alternative<outcome::TimedOut>(get(timed)));

  const std::string id = create();
  runtime::CancellationToken token;
  auto stopped = start_wait(id, 600'000, token);
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains(id); }));
  token.cancel();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(get(stopped)));
  EXPECT_FALSE(waiters_.contains(id));

  // A wait on an id without a row still waits (and is still woken).
  auto ghost = start_wait("apr_ghost");
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains("apr_ghost"); }));
  EXPECT_TRUE(waiters_.fire_waiter("apr_ghost", ApprovalWakeup{"resolved", std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<outcome::Answered>(get(ghost)));
}

TEST_F(ApprovalWaitTest, CreationWritesRowsAndAnnouncesInOrder) {
  {
    auto conn = pool_.get();
    conn->execute(
        "INSERT INTO sub_agents (id, type, identity_id, name, system_prompt) VALUES ('bot1', "
        "'resident', 'me', 'Helper', '')");
  }
  const std::string a = create("same");
  const std::string b = create("same");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("apr_"));
  EXPECT_EQ(a.size(), 4u + 36u);
  EXPECT_EQ(hub_.log(), (std::vector<std::string>{"created " + a + " main", "count 1",
                                                  "created " + b + " main", "count 2"}));
  auto conn = pool_.get();
  EXPECT_EQ(resolve_agent_name(*conn, "bot1"), "Helper");
  EXPECT_EQ(resolve_agent_name(*conn, "unknown"), "unknown");
  EXPECT_EQ(resolve_agent_name(*conn, ""), "");
}

TEST(ApprovalTarget, DerivedFromTheRunMetadata) {
  types::AgentContext ctx("conv", "me", nullptr);
  EXPECT_EQ(derive_approval_target(ctx).scope_conversation_id, "conv");

  ctx.metadata["agent_id"] = "bot";
  auto t = derive_approval_target(ctx);
  EXPECT_FALSE(t.scope_conversation_id);
  EXPECT_EQ(t.origin_agent, "bot");
  ctx.metadata["origin_conversation_id"] = "origin";
  EXPECT_EQ(derive_approval_target(ctx).scope_conversation_id, "origin");

  ctx.metadata.clear();
  ctx.metadata["origin_conversation_id"] = "";
  EXPECT_EQ(derive_approval_target(ctx).scope_conversation_id, "conv");

  ctx.metadata.clear();
  ctx.metadata["agent_id"] = 7;
  t = derive_approval_target(ctx);
  EXPECT_FALSE(t.origin_agent);
  EXPECT_FALSE(t.scope_conversation_id);

  ctx.metadata["dispatch_id"] = "";
  EXPECT_FALSE(derive_dispatch_id(ctx));
  ctx.metadata["dispatch_id"] = 3;
  EXPECT_FALSE(derive_dispatch_id(ctx));
  ctx.metadata["dispatch_id"] = "d1";
  EXPECT_EQ(derive_approval_target(ctx).task, "d1");
}

TEST(ApprovalWaitLimit, ClampedToOneSecondAndHalfAnHour) {
  EXPECT_EQ(effective_wait_ms(0), 1'000u);
  EXPECT_EQ(effective_wait_ms(500), 1'000u);
  EXPECT_EQ(effective_wait_ms(1'000), 1'000u);
  EXPECT_EQ(effective_wait_ms(5'000'000), 1'800'000u);
  EXPECT_EQ(effective_wait_ms(std::nullopt), 300'000u);
}

TEST_F(ApprovalWaitTest, ToolWaitTextsAndChecks) {
  runtime::ManualClock clock;
  ApprovalServices services{pool_, std::shared_ptr<ApprovalWaiters>(&waiters_, [](auto*) {}),
                            std::make_shared<cancel::ActiveCancelTokens>(), &clock};
  const auto wait = [&](WaitApprovalData data, std::string identity = "me") {
    return asio::co_spawn(rt_.executor(),
                          exec_wait_approval(services, std::move(data), identity, "c1"),
                          asio::use_future);
  };

  EXPECT_EQ(wait({"   "}).get().content, "Error: approval_id is required");
  auto missing = wait({" apr_x "}).get();
  EXPECT_EQ(missing.content, "Error: Approval apr_x not found");
  EXPECT_EQ(missing.error_kind, types::ToolErrorKind::NotFound);

  const std::string id = create("Deploy");
  auto foreign = wait({id}, "someone else").get();
  EXPECT_EQ(foreign.content, "Error: 无权操作：审批不属于当前身份。");
  EXPECT_EQ(foreign.error_kind, types::ToolErrorKind::PermissionDenied);

  auto timed = wait({" " + id + " ", 10});
  ASSERT_TRUE(nolva::testing::wait_until([&] { return clock.sleepers() >= 1; }));
  clock.advance(std::chrono::milliseconds(1'000));
  const auto t = timed.get();
  EXPECT_FALSE(t.is_error);
  EXPECT_TRUE(t.content.starts_with("Approval " + id + " not yet answered after 1000ms."));
  EXPECT_EQ(boost::json::serialize(*t.data),
            R"({"approval_id":")" + id + R"(","status":"timeout","still_pending":true})");
  EXPECT_FALSE(waiters_.contains(id));

  auto answered = wait({id});
  // Parked on the answer, the time limit (the manual clock's sleeper) and the turn's token:
  // past the second read, so the answer arrives through the waiter table.
  ASSERT_TRUE(nolva::testing::wait_until([&] { return clock.sleepers() >= 1; }));
  EXPECT_TRUE(answer(id, "yes"));
  EXPECT_EQ(answered.get().content, "Approval " + id + " resolved: yes");

  auto again = wait({id}).get();
  EXPECT_EQ(again.content, "Approval 'Deploy' already resolved (response: yes).");

  const std::string other = create();
  runtime::CancellationToken token;
  services.active_tokens->insert("c1", token);
  auto stopped = wait({other});
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains(other); }));
  token.cancel();
  EXPECT_EQ(stopped.get().content, "Error: wait_approval cancelled (user stopped the turn)");
  services.active_tokens->remove("c1", token);

  auto first = wait({other});
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_.contains(other); }));
  auto second = wait({other});
  EXPECT_EQ(first.get().content,
            "Error: wait_approval superseded by a newer waiter on the same approval_id");
  EXPECT_TRUE(answer(other, "fine"));
  EXPECT_FALSE(second.get().is_error);
}

}  // namespace
}  // namespace nolva::agent::tools::approval
