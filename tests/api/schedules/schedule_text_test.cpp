// The schedule routes' words: spec descriptions, durations, pipeline trigger projections
// and the spec body rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/schedules/routes.hpp"

namespace nolva::api::schedules {
namespace {

namespace bj = boost::json;
namespace sc = ::nolva::schedule;

TEST(ScheduleTextTest, DurationsTruncateToOneUnit) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{999, "0s"},      {-1500, "-1s"},     {59999, "59s"},     {60000, "1m"},
               {3599999, "59m"}, {3600000, "1h"},    {86399999, "23h"},  {86400000, "1d"},
               {90061000, "1d"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration_ms(c.ms), c.text) << c.ms;
}

TEST(ScheduleTextTest, SpecDescriptions) {
  auto d = describe_spec(sc::SpecOnce{1234});
  EXPECT_EQ(d.label, "at epoch_ms=1234");
  EXPECT_EQ(d.kind, "once");
  EXPECT_EQ(d.detail, (bj::object{{"at_ms", 1234}}));
  d = describe_spec(sc::SpecInterval{90000, std::nullopt});
  EXPECT_EQ(d.label, "every 1m");
  EXPECT_EQ(d.detail, (bj::object{{"every_ms", 90000}, {"start_at_ms", nullptr}}));
  EXPECT_EQ(describe_spec(sc::SpecDelay{5000}).label, "once after 5s");
  EXPECT_EQ(describe_spec(sc::SpecCron{"0 9 * * *"}).label, "0 9 * * *(本地)");
}

TEST(ScheduleTextTest, TriggerProjections) {
  const int64_t now = 1'000'000;
  auto p = project_trigger_spec(bj::object{{"type", "event"}}, 0, now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "on *");
  EXPECT_FALSE(p->next_fire_at);
  p = project_trigger_spec(bj::object{{"type", "interval"}, {"ms", 60000}}, 0, now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "每 1m");
  EXPECT_EQ(p->next_fire_at, now);
  EXPECT_EQ(project_trigger_spec(bj::object{{"type", "interval"}, {"ms", 60000}}, 5000, now)->next_fire_at, 65000);
  for (const bj::value& bad : {bj::value(bj::object{{"type", "interval"}, {"ms", 0}}),
                               bj::value(bj::object{{"type", "interval"}, {"ms", -5}}),
                               bj::value(bj::object{{"type", "interval"}, {"ms", 1.5}}),
                               bj::value(bj::object{{"type", "interval"}, {"ms", "60000"}}),
                               bj::value(bj::object{{"type", "manual"}}), bj::value(bj::object{})}) {
    EXPECT_FALSE(project_trigger_spec(bad, 0, now)) << bad;
  }
  p = project_trigger_spec(bj::object{{"type", "cron"}, {"expr", "not cron"}}, 0, now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "not cron(本地)");
  EXPECT_FALSE(p->next_fire_at);
}

TEST(ScheduleTextTest, SpecBodyRules) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    SpecBody body;
    const char* error;  // null: accepted
  } cases[] = {
      {{}, "cron / every_ms / at_ms / after_ms 必须恰好给一个"},
      {{std::string("0 9 * * *"), 60000, std::nullopt, std::nullopt}, "cron / every_ms / at_ms / after_ms 必须恰好给一个"},
      {{std::nullopt, 59999, std::nullopt, std::nullopt}, "every_ms 最小 60000(1 分钟),拿到 59999"},
      {{std::nullopt, 60000, std::nullopt, std::nullopt}, nullptr},
      {{std::nullopt, std::nullopt, 0, std::nullopt}, "at_ms 必须是未来的 epoch ms"},
      {{std::nullopt, std::nullopt, 5, std::nullopt}, nullptr},
      {{std::nullopt, std::nullopt, std::nullopt, -1}, "after_ms 必须为正"},
      {{std::string("61 * * * *"), std::nullopt, std::nullopt, std::nullopt}, "cron 表达式无效:Invalid expression"},
      {{std::string("*/10 * * * * *"), std::nullopt, std::nullopt, std::nullopt}, "cron 表达式触发间隔不足 60000(1 分钟)"},
  };
  for (const auto& c : cases) {
    const auto got = parse_spec_body(c.body, now);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
  const auto cron = parse_spec_body({std::string("  0 9 * * 1-5 "), std::nullopt, std::nullopt, std::nullopt}, now);
  ASSERT_TRUE(cron);
  EXPECT_EQ(std::get<sc::SpecCron>(*cron).expr, "0 9 * * 1-5");
}

TEST(ScheduleTextTest, UnifiedEntriesSortByNextFire) {
  std::vector<sc::AgentSchedule> rows(3);
  rows[0].id = "late";
  rows[0].next_fire_at = 30;
  rows[1].id = "plan";
  rows[1].task_kind = "agent.run_plan";
  rows[1].next_fire_at = 10;
  rows[2].id = "plan_case";
  rows[2].task_kind = "agent.Run_plan";
  rows[2].next_fire_at = 20;
  const auto out = unified_entries(rows, 25);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("id"), "plan");
  EXPECT_EQ(out[0].at("source"), "task_plan");
  EXPECT_EQ(out[1].at("source"), "agent_schedule");
  EXPECT_EQ(out[1].at("next_fire_in_ms"), -5);
  EXPECT_EQ(out[2].at("id"), "late");
}

}  // namespace
}  // namespace nolva::api::schedules
