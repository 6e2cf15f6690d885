// The scheduler loop with a real queue database, a real intake channel and the UI hub:
// registration answers once stored, due rows fire in order with their events, signed
// out nothing fires, a full intake is retried, and the loop stops with its account.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "schedule/scheduler.hpp"
#include "testing/temp_dir.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::schedule {
namespace {

namespace bj = boost::json;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return runtime::testing::run(runtime::global().executor(), std::move(aw));
}

template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

AgentSchedule schedule_of(std::string id, ScheduleSpec spec, int64_t next_fire_at = 0) {
  AgentSchedule s;
  s.id = std::move(id);
  s.owner_agent_id = "agent_a";
  s.target = TargetConversation{"ses_1"};
  s.task_kind = "agent.chat_turn";
  s.payload = bj::object{{"message", "check"}, {"__trace_id", "trace_x"}};
  s.spec = std::move(spec);
  s.next_fire_at = next_fire_at;
  s.created_at = util::now_ms();
  return s;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void start(std::size_t intake_capacity = 16) {
    intake_.emplace(intake_capacity);
    auto intake = *intake_;
    service_ = std::make_shared<SchedulerService>(
        pool_, [intake] { return std::optional(intake); }, hub_, [this] { return signed_in_.load(); });
    service_->start(account_);
    handle_ = service_->handle();
    ASSERT_TRUE(handle_.has_value());
  }
  void TearDown() override {
    if (service_) run(service_->stop());
  }
  std::optional<AgentSchedule> row(const std::string& id) {
    auto conn = pool_.get();
    return get_by_id(*conn, id).value();
  }
  // The UI events seen so far, as "type:schedule_id".
  std::vector<std::string> events() {
    while (true) {
      auto m = events_rx_.try_receive();
      if (!m) break;
      const auto& p = m->payload()->as_object();
      const auto* id = p.if_contains("schedule_id");
      seen_.push_back(m->type() + ":" + (id ? std::string(id->as_string()) : std::string()));
    }
    return seen_;
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_ = db::DbPool::open((dir_ / "queue.db").string(), db::PoolScope::Queue);
  std::shared_ptr<ws::WsManager> hub_ = std::make_shared<ws::WsManager>();
  ws::Receiver events_rx_ = hub_->subscribe("global");
  std::vector<std::string> seen_;
  std::atomic<bool> signed_in_{true};
  runtime::CancellationToken account_;
  std::optional<runtime::Channel<dispatch::DispatchTask>> intake_;
  std::shared_ptr<SchedulerService> service_;
  std::optional<SchedulerHandle> handle_;
};

TEST_F(SchedulerTest, ADueOnceScheduleIsStoredFiredAndDeletedInOrder) {
  start();
  ASSERT_TRUE(run(handle_->register_schedule(schedule_of("sch_1", SpecOnce{1}, 1))).has_value());
  // The answer comes once the row is stored.
  EXPECT_TRUE(row("sch_1").has_value());
  std::optional<dispatch::DispatchTask> task;
  ASSERT_TRUE(eventually([&] { return (task = intake_->try_receive()).has_value(); }));
  EXPECT_EQ(task->task_type, "agent.chat_turn");
  EXPECT_EQ(task->conversation_id, std::optional<std::string>("ses_1"));
  EXPECT_EQ(task->sender_agent_id, std::optional<std::string>("agent_a"));
  EXPECT_EQ(task->lane, dispatch::DispatchLane::Agent);
  EXPECT_EQ(task->trace_id, "trace_x");
  EXPECT_EQ(task->data, (bj::value{{"message", "check"}, {"__schedule_id", "sch_1"}}));
  ASSERT_TRUE(task->trigger_meta.has_value());
  EXPECT_EQ(task->trigger_meta->label, "定时一次");
  EXPECT_FALSE(row("sch_1").has_value());
  ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"ScheduleRegistered:sch_1", "ScheduleFired:sch_1",
                                                "ScheduleDeleted:sch_1"}));
}

TEST_F(SchedulerTest, AnIntervalAdvancesFromTheFireAndStopsAtMaxRuns) {
  start();
  auto s = schedule_of("sch_iv", SpecInterval{60'000, std::nullopt}, 1);
  s.max_runs = 2;
  ASSERT_TRUE(run(handle_->register_schedule(s)).has_value());
  ASSERT_TRUE(eventually([&] { return intake_->size() == 1; }));
  const int64_t after_fire = util::now_ms();
  auto r = row("sch_iv");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->run_count, 1);
  EXPECT_GE(r->next_fire_at, after_fire + 60'000 - 2'000);
  EXPECT_LE(r->next_fire_at, after_fire + 60'000);
  // Resuming a row whose time has passed fires it again; the second fire is the last.
  {
    auto conn = pool_.get();
    set_next_fire(*conn, "sch_iv", 1);
  }
  ASSERT_TRUE(run(handle_->set_enabled("sch_iv", true)).has_value());
  EXPECT_GT(row("sch_iv")->next_fire_at, util::now_ms());
  ASSERT_TRUE(run(handle_->update_spec("sch_iv", SpecOnce{1})).has_value());
  ASSERT_TRUE(eventually([&] { return !row("sch_iv").has_value(); }));
  EXPECT_EQ(intake_->size(), 2u);
}

TEST_F(SchedulerTest, CommandsOnAMissingRowAnswerNotFound) {
  start();
  auto updated = run(handle_->update_spec("sch_none", SpecDelay{1000}));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, SchedulerError::Kind::NotFound);
  EXPECT_FALSE(run(handle_->set_enabled("sch_none", false)).has_value());
  EXPECT_TRUE(run(handle_->cancel_by_id("sch_none")).has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(SchedulerTest, SignedOutNothingFiresAndSignInCatchesUp) {
  signed_in_ = false;
  start();
  ASSERT_TRUE(run(handle_->register_schedule(schedule_of("sch_held", SpecDelay{1}, 1))).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two held passes at least
  EXPECT_EQ(intake_->size(), 0u);
  EXPECT_EQ(row("sch_held")->next_fire_at, 1);
  signed_in_ = true;
  ASSERT_TRUE(eventually([&] { return intake_->size() == 1; }));
  EXPECT_FALSE(row("sch_held").has_value());
}

TEST_F(SchedulerTest, AFullIntakeKeepsTheFiredTaskAndOffersItAgain) {
  start(1);
  ASSERT_TRUE(intake_->try_send(dispatch::make_task("filler", dispatch::DispatchCategory::System,
                                                    dispatch::DispatchSource::Internal)));
  ASSERT_TRUE(run(handle_->register_schedule(schedule_of("sch_full", SpecOnce{1}, 1))).has_value());
  // Fired (the row is gone) but not handed over while the intake is full.
  ASSERT_TRUE(eventually([&] { return !row("sch_full").has_value(); }));
  EXPECT_EQ(intake_->try_receive()->task_type, "filler");
  std::optional<dispatch::DispatchTask> task;
  ASSERT_TRUE(eventually([&] { return (task = intake_->try_receive()).has_value(); }));
  EXPECT_EQ(task->data.as_object().at("__schedule_id"), "sch_full");
}

TEST_F(SchedulerTest, AStoppedSchedulerRefusesCommands) {
  start();
  auto handle = *handle_;
  run(service_->stop());
  EXPECT_TRUE(run(handle.wait_stopped(std::chrono::seconds(3))));
  auto cancelled = run(handle.cancel_by_id("sch_x"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "scheduler: cancel channel closed: channel closed");
  EXPECT_FALSE(service_->handle().has_value());
  service_.reset();
}

TEST(MaterialiseTest, PayloadsAndTargets) {
  auto s = schedule_of("sch_m", SpecDelay{5000});
  s.target = TargetAgent{"agent_b"};
  s.payload = nullptr;
  auto t = materialise_task(s, 42);
  EXPECT_EQ(t.data, (bj::value{{"__schedule_id", "sch_m"}}));
  EXPECT_EQ(t.sender_agent_id, std::optional<std::string>("agent_b"));
  EXPECT_FALSE(t.conversation_id.has_value());
  EXPECT_EQ(t.timestamp, 42);
  EXPECT_EQ(t.trigger_meta->label, "5 秒后一次");
  s.payload = bj::array{1, 2};
  EXPECT_EQ(materialise_task(s, 42).data, (bj::value(bj::array{1, 2})));
}

}  // namespace
}  // namespace nolva::schedule
