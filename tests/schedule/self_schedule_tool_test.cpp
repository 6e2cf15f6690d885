// The self_schedule tool against a running scheduler over a real queue database.
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "schedule/self_schedule_tool.hpp"
#include "testing/temp_dir.hpp"
#include "ws/manager.hpp"

namespace nolva::schedule {
namespace {

namespace bj = boost::json;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return runtime::testing::run(runtime::global().executor(), std::move(aw));
}

class SelfScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->start(account_);
    ctx_.metadata["agent_id"] = "agent_me";
  }
  void TearDown() override { run(service_->stop()); }

  bj::array results(const bj::value& items) {
    auto r = run(tool_.execute(bj::object{{"items", items}}, ctx_));
    EXPECT_FALSE(r.is_error) << r.content;
    summary_ = r.content;
    return r.data->at("results").as_array();
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_ = db::DbPool::open((dir_ / "queue.db").string(), db::PoolScope::Queue);
  runtime::Channel<dispatch::DispatchTask> intake_{16};
  std::shared_ptr<SchedulerService> service_ = std::make_shared<SchedulerService>(
      pool_, [this] { return std::optional(intake_); }, std::make_shared<ws::WsManager>(), FireAllowed{});
  runtime::CancellationToken account_;
  SelfScheduleOps tool_{[this] { return service_->handle(); }};
  agent::tools::AgentContext ctx_{"ses_here", "user_1", nullptr};
  std::string summary_;
};

TEST_F(SelfScheduleTest, RegistersListsAndCancels) {
  const auto rows = results(bj::array{
      bj::object{{"type", "register"},
                 {"data", {{"kind", "agent.chat_turn"},
                           {"when", {{"every_ms", 3'600'000}}},
                           {"target", {{"kind", "conversation"}}},
                           {"payload", {{"message", "look again"}}},
                           {"dedup_key", "k1"},
                           {"max_runs", 3}}}},
      bj::object{{"type", "list"}},
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("ok"), true) << rows[0];
  const std::string id(rows[0].at("schedule_id").as_string());
  EXPECT_TRUE(id.starts_with("sch_"));
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(summary_, "self_schedule applied 2 item(s)");
  const auto& listed = rows[1].at("items").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("target"), (bj::value{{"kind", "conversation"}, {"conversation_id", "ses_here"}}));
  EXPECT_EQ(listed[0].at("spec"), (bj::value{{"type", "interval"}, {"every_ms", 3'600'000}}));
  EXPECT_EQ(listed[0].at("priority"), "now");
  const auto cancelled = results(bj::array{bj::object{{"type", "cancel"}, {"data", {{"schedule_id", id}}}}});
  EXPECT_EQ(cancelled[0].at("ok"), true);
  EXPECT_TRUE(service_->handle()->list_by_owner("agent_me").empty());
}

TEST_F(SelfScheduleTest, RefusesMalformedItemsOneByOne) {
  struct Case {
    bj::value item;
    std::string error_start;
  } cases[] = {
      {bj::object{{"data", {}}}, "items[0] missing `type`"},
      {bj::object{{"type", "list"}, {"data", nullptr}}, "items[0] (list op): drop the `data` field"},
      {bj::object{{"type", "cancel"}, {"data", bj::object{}}}, "items[0] (cancel): missing `data.schedule_id`"},
      {bj::object{{"type", "register"}}, "items[0] (register): missing `data`"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}}}}, "items[0] (register): missing `when`"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"schedule", "x"}}}}}},
       "items[0] (register): `when.schedule` is not a valid key"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"at_ms", 1}, {"after_ms", 1}}}}}},
       "items[0] (register): `when` must specify exactly ONE"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"cron", "0 9 *"}}}}}},
       "items[0] (register): cron `0 9 *` has 3 fields"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "biz.x"}, {"when", {{"after_ms", 1}}}}}},
       "items[0] (register): `kind` = `biz.x` must start with `agent.`"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"every_ms", 59'999}}}}}},
       "every_ms=59999 太小"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"cron", "* * * * * *"}}}}}},
       "cron `* * * * * *` 触发太频繁"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"cron", "61 * * * *"}}}}}},
       "invalid cron expression `61 * * * *`: Invalid expression"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"at_ms", nullptr}}}}}},
       "when must specify exactly one of at_ms / after_ms / cron / every_ms (got 0)"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"after_ms", "soon"}}}}}},
       "items[0] parse failed: "},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"after_ms", 5}}}, {"priority", " LATER! "}}}},
       "unknown priority 'later!', expected now/next/later"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"after_ms", 5}}}, {"max_runs", 0}}}},
       "max_runs=0 必须 > 0"},
      {bj::object{{"type", "register"}, {"data", {{"kind", "agent.x"}, {"when", {{"after_ms", 5}}}, {"target", {{"kind", "team"}}}}}},
       "unknown target.kind 'team'"},
      {bj::object{{"type", "pause"}}, "items[0] unknown op `pause`"},
  };
  for (const auto& c : cases) {
    const auto rows = results(bj::array{c.item});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("ok"), false) << c.item;
    const std::string error(rows[0].at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  EXPECT_EQ(summary_, "self_schedule failed all 1 item(s) — see results[].error");
}

TEST_F(SelfScheduleTest, WholeCallFailures) {
  auto r = run(tool_.execute(bj::object{{"items", "x"}}, ctx_));
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.content.starts_with("Error: invalid self_schedule input")) << r.content;
  SelfScheduleOps unready([] { return std::optional<SchedulerHandle>(); });
  r = run(unready.execute(bj::object{{"items", bj::array{}}}, ctx_));
  EXPECT_EQ(r.content, "Error: self_schedule not yet ready: AgentScheduler hasn't started");
}

}  // namespace
}  // namespace nolva::schedule
