#include "db/task_summaries.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "business_fixture.hpp"
#include "db/projects.hpp"

namespace nolva::db::tasks {
namespace {

namespace json = boost::json;

class TaskSummariesTest : public testing_support::BusinessDbTest {
 protected:
  TaskSummariesTest() : lease_(pool_.get()), conn_(lease_.conn()) {
    project_ = projects::create_project_with_root(conn_, "me", "p", {}, {}).id;
    conversation("c", project_);
  }
  std::string task() { return create_task(conn_, {"goal", "agent", "c"}).id; }
  // A plan with steps in the given statuses.
  std::string plan(const std::string& task_id, PlanStatus status,
                   const std::vector<StepStatus>& steps = {}, const std::string& goal = "") {
    const auto p = create_plan(conn_, {task_id, goal, "t", json::array{}, 1});
    update_plan_status(conn_, p.id, status, {}, {}, {});
    std::vector<NewPlanStep> ns;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      ns.push_back({"s" + std::to_string(i), "rpc.a", {}, json::object{}});
    }
    const auto made = insert_steps(conn_, p.id, ns);
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (steps[i] != StepStatus::Pending) {
        update_step_finished(conn_, made[i].id, steps[i], {}, {}, {});
      }
    }
    return p.id;
  }
  TaskSummary only() {
    auto all = list_tasks_by_project(conn_, project_);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TaskSummary{} : all[0];
  }
  PooledConnection lease_;
  Connection& conn_;
  std::string project_;
};

TEST_F(TaskSummariesTest, ATaskWithoutPlansIsPending) {
  task();
  const auto s = only();
  EXPECT_EQ(s.runtime_status, "pending");
  EXPECT_EQ(s.steps_total, 0);
  EXPECT_TRUE(list_tasks_by_project(conn_, "prj_other").empty());
}

TEST_F(TaskSummariesTest, CountsAddUpOverPlans) {
  const auto t = task();
  const auto d = StepStatus::Done;
  plan(t, PlanStatus::Done, {d, d, d});
  plan(t, PlanStatus::Failed, {StepStatus::Failed, StepStatus::Skipped});
  const auto s = only();
  EXPECT_EQ(s.runtime_status, "partial");
  EXPECT_EQ(s.steps_done, 3);
  EXPECT_EQ(s.steps_total, 5);
  EXPECT_EQ(s.steps_failed, 1);
  EXPECT_EQ(s.steps_skipped, 1);
}

TEST_F(TaskSummariesTest, ARetryReplacesThePlanItReopens) {
  const auto t = task();
  const auto failed = plan(t, PlanStatus::Failed, {StepStatus::Failed, StepStatus::Done});
  plan(t, PlanStatus::Done, {StepStatus::Done}, "again\n[retry-of " + failed + "]");
  const auto s = only();
  EXPECT_EQ(s.runtime_status, "done");
  EXPECT_EQ(s.steps_total, 1);
  EXPECT_EQ(s.steps_done, 1);
}

TEST_F(TaskSummariesTest, MarkersOutsideTheTaskOrOnThemselvesSupersedeNothing) {
  const auto other = task();
  const auto foreign = plan(other, PlanStatus::Failed, {StepStatus::Failed});
  const auto t = task();
  plan(t, PlanStatus::Done, {StepStatus::Done}, "[retry-of " + foreign + "]");
  const auto self = plan(t, PlanStatus::Failed, {StepStatus::Failed});
  exec("UPDATE task_plans SET goal_md = ?1 WHERE id = ?2", "[retry-of " + self + "]", self);
  for (const auto& s : list_tasks_by_project(conn_, project_)) {
    if (s.id == t) {
      EXPECT_EQ(s.steps_total, 2);
      EXPECT_EQ(s.runtime_status, "partial");
    } else {
      EXPECT_EQ(s.steps_total, 1);
    }
  }
}

TEST_F(TaskSummariesTest, MutualMarkersCountBothPlans) {
  const auto t = task();
  const auto a = plan(t, PlanStatus::Done, {StepStatus::Done});
  const auto b = plan(t, PlanStatus::Done, {StepStatus::Done}, "[retry-of " + a + "]");
  exec("UPDATE task_plans SET goal_md = ?1 WHERE id = ?2", "[retry-of " + b + "]", a);
  EXPECT_EQ(only().steps_total, 2);
}

TEST(ParseRetryOf, ReadsTheMarker) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[retry-of pl_1]", "pl_1"},
      {"x [retry-of   pl_2\t] y", "pl_2"},
      {"[retry-of \xe3\x80\x80pl_3\xc2\xa0]", "pl_3"},  // Unicode spaces around
      {"[retry-of ]", std::nullopt},
      {"[retry-of pl 4]", std::nullopt},
      {"[retry-of pl_5", std::nullopt},
      {"[retry-ofpl_6]", std::nullopt},
      {"no marker", std::nullopt},
      {"[retry-of a] [retry-of b]", "a"},
  };
  for (const auto& [goal, expected] : cases) EXPECT_EQ(parse_retry_of(goal), expected) << goal;
}

TEST(RollUp, FirstMatchingRuleWins) {
  using P = PlanStatus;
  const std::vector<std::pair<std::vector<P>, std::string>> cases = {
      {{}, "pending"},
      {{P::Failed, P::Cancelled}, "failed"},
      {{P::Cancelled, P::Cancelled}, "cancelled"},
      {{P::Partial}, "partial"},
      {{P::AwaitingMore, P::Draft}, "awaiting"},
      {{P::AwaitingMore, P::Running}, "running"},
      {{P::Done, P::Draft}, "pending"},
      {{P::Done, P::Done}, "done"},
      {{P::Done, P::Cancelled}, "partial"},
  };
  for (const auto& [statuses, expected] : cases) EXPECT_EQ(roll_up(statuses), expected);
}

TEST_F(TaskSummariesTest, UnknownPlanStatusesRollUpAsPending) {
  const auto t = task();
  const auto p = plan(t, PlanStatus::Done);
  exec("UPDATE task_plans SET status = 'mystery' WHERE id = ?1", p);
  EXPECT_EQ(only().runtime_status, "pending");
}

TEST_F(TaskSummariesTest, ForkCountTakesTheFragmentLiterally) {
  const auto t = task();
  plan(t, PlanStatus::Draft, {}, "Fork: Scrape 100% of listings");
  plan(t, PlanStatus::Running, {}, "fork: scrape the rest");
  plan(t, PlanStatus::AwaitingMore, {}, "fork: scrape waiting");
  plan(t, PlanStatus::Done, {}, "fork: scrape done");
  conversation("c2");
  const auto elsewhere = create_task(conn_, {"g", "a", "c2"}).id;
  plan(elsewhere, PlanStatus::Draft, {}, "fork: scrape elsewhere");
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"fork: scrape", 2},  // ASCII case does not matter
      {"100%", 1},
      {"%", 1},  // a literal percent sign, not "anything"
      {"_", 0},  // a literal underscore, not "any character"
      {"\\", 0},
      {"", 2},
  };
  for (const auto& [fragment, expected] : cases) {
    EXPECT_EQ(count_active_forks_in_project(conn_, project_, fragment), expected) << fragment;
  }
}

}  // namespace
}  // namespace nolva::db::tasks
