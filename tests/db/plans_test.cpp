#include "db/plans.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "business_fixture.hpp"

namespace nolva::db::tasks {
namespace {

namespace json = boost::json;

NewPlanStep step(std::string key, std::vector<std::string> after = {}) {
  return {std::move(key), "rpc.agent", std::move(after), json::object{{"x", 1}}};
}

class PlansTest : public testing_support::BusinessDbTest {
 protected:
  PlansTest() : lease_(pool_.get()), conn_(lease_.conn()) {
    task_ = create_task(conn_, {"goal", "agent", "c"}).id;
    plan_ = create_plan(conn_, {task_, "", "trace", json::array{}, 4}).id;
  }
  std::vector<std::string> keys(const std::vector<PlanStep>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.step_key);
    return out;
  }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const StoreError& e) {
      return e.what();
    }
    return "";
  }
  int64_t step_rows() { return scalar("SELECT COUNT(*) FROM task_steps"); }

  PooledConnection lease_;
  Connection& conn_;
  std::string task_;
  std::string plan_;
};

TEST_F(PlansTest, StatusTextsReadExactly) {
  for (auto s : {PlanStatus::Draft, PlanStatus::Running, PlanStatus::Done, PlanStatus::Partial,
                 PlanStatus::Failed, PlanStatus::Cancelled, PlanStatus::AwaitingMore}) {
    update_plan_status(conn_, plan_, s, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(get_plan(conn_, plan_)->status, s);
  }
  EXPECT_EQ(parse_plan_status("Done"), PlanStatus::Draft);
  EXPECT_EQ(parse_step_status("bogus"), StepStatus::Pending);
  EXPECT_EQ(parse_step_status("awaiting"), StepStatus::Awaiting);
}

TEST_F(PlansTest, InsertStepsValidatesBeforeWriting) {
  EXPECT_EQ(error_of([&] {
              insert_steps(conn_, plan_, {step("s1"), step("s2"), step("s1")});
            }),
            "duplicate step_key in plan " + plan_);
  EXPECT_EQ(error_of([&] {
              insert_steps(conn_, plan_, {step("s1"), step("s2", {"s9"})});
            }),
            "step `s2` in plan " + plan_ + " references unknown after_key `s9`");
  EXPECT_EQ(step_rows(), 0);
  // Cycles and self-references are the runner's business here.
  const auto made =
      insert_steps(conn_, plan_, {step("s1", {"s2"}), step("s2", {"s1"}), step("s3", {"s3"})});
  EXPECT_EQ(keys(made), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_TRUE(insert_steps(conn_, plan_, {}).empty());
}

TEST_F(PlansTest, AFreshStepSerialisesOnlyItsRequiredKeys) {
  const auto s = insert_steps(conn_, plan_, {step("s1")}).at(0);
  std::vector<std::string> names;
  for (const auto& kv : to_json(s)) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "plan_id", "step_key", "task_type", "data_json",
                                             "after_keys", "status"}));
  const auto read = list_steps(conn_, plan_).at(0);
  EXPECT_EQ(json::serialize(to_json(read)), json::serialize(to_json(s)));
}

struct AppendCase {
  const char* name;
  std::vector<NewPlanStep> batch;
  std::string error;  // "{plan}" stands for the plan id; empty: accepted
};

class AppendTest : public PlansTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendTest, ValidatesTheBatch) {
  insert_steps(conn_, plan_, {step("s1"), step("s2", {"s1"})});
  const auto& c = GetParam();
  std::string expected = c.error;
  if (auto at = expected.find("{plan}"); at != std::string::npos) expected.replace(at, 6, plan_);
  EXPECT_EQ(error_of([&] { append_steps(conn_, plan_, c.batch); }), expected);
  EXPECT_EQ(step_rows(), expected.empty() ? 2 + static_cast<int64_t>(c.batch.size()) : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTest,
    ::testing::Values(
        AppendCase{"existing_key",
                   {step("s2")},
                   "step_key `s2` already exists in plan {plan} (append must use new keys)"},
        AppendCase{"twice_in_batch",
                   {step("s3"), step("s3")},
                   "duplicate step_key `s3` within append batch for plan {plan}"},
        AppendCase{"twice_and_existing",
                   {step("s1"), step("s1")},
                   "step_key `s1` already exists in plan {plan} (append must use new keys)"},
        AppendCase{"unknown_dependency",
                   {step("s3", {"s7"})},
                   "step `s3` references unknown after_key `s7` (allowed = existing plan steps + "
                   "this batch)"},
        AppendCase{"cycle",
                   {step("s6", {"s5"}), step("s5", {"s6"}), step("s4", {"s1"})},
                   R"(append batch contains a cycle within new steps: ["s5", "s6"])"},
        AppendCase{"self_reference",
                   {step("s3", {"s3"})},
                   R"(append batch contains a cycle within new steps: ["s3"])"},
        AppendCase{"on_existing", {step("s3", {"s2"}), step("s4", {"s3", "s3", "s1"})}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlansTest, DescendantsAreBreadthFirstInInsertionOrder) {
  insert_steps(conn_, plan_,
               {step("s1"), step("s2", {"s1"}), step("s3", {"s2"}), step("s4", {"s1"})});
  EXPECT_EQ(keys(step_descendants(conn_, plan_, "s1")),
            (std::vector<std::string>{"s2", "s4", "s3"}));
  EXPECT_TRUE(step_descendants(conn_, plan_, "s3").empty());
  EXPECT_TRUE(step_descendants(conn_, plan_, "nope").empty());
}

TEST_F(PlansTest, ACycleLeadsBackToTheStartStepOnce) {
  insert_steps(conn_, plan_, {step("a", {"b"}), step("b", {"a"})});
  EXPECT_EQ(keys(step_descendants(conn_, plan_, "a")), (std::vector<std::string>{"b", "a"}));
}

TEST_F(PlansTest, StepUpdatesKeepAbsentValuesAndAlwaysMoveFinishTime) {
  const auto s = insert_steps(conn_, plan_, {step("s1")}).at(0);
  update_step_started(conn_, s.id, "d-1");
  update_step_finished(conn_, s.id, StepStatus::Failed, "first", json::value{{"k", 1}}, "boom");
  exec("UPDATE task_steps SET finished_at = 1 WHERE id = ?1", s.id);
  update_step_finished(conn_, s.id, StepStatus::Done, std::nullopt, json::value(nullptr),
                       std::nullopt);
  const auto got = get_step_by_key(conn_, plan_, "s1");
  EXPECT_EQ(got->status, StepStatus::Done);
  EXPECT_EQ(got->dispatch_id, "d-1");
  EXPECT_EQ(got->result_summary, "first");
  EXPECT_EQ(got->error_text, "boom");
  EXPECT_EQ(json::serialize(*got->result_data), R"({"k":1})");
  EXPECT_GT(*got->finished_at, 1);
  update_step_expect(conn_, s.id, json::value{{"type", "object"}});
  EXPECT_TRUE(get_step_by_key(conn_, plan_, "s1")->expect);
  update_step_expect(conn_, s.id, json::value(nullptr));
  EXPECT_FALSE(get_step_by_key(conn_, plan_, "s1")->expect);
  update_step_timeout_override(conn_, s.id, 5000);
  EXPECT_EQ(get_step_by_key(conn_, plan_, "s1")->timeout_ms_override, 5000);
  update_step_timeout_override(conn_, s.id, std::nullopt);
  EXPECT_FALSE(get_step_by_key(conn_, plan_, "s1")->timeout_ms_override);
  EXPECT_EQ(error_of([&] { update_step_started(conn_, "st_x", "d"); }), "step not found: st_x");
  EXPECT_EQ(
      error_of([&] { update_plan_status(conn_, "pl_x", PlanStatus::Done, 1, 2, std::nullopt); }),
      "plan not found: pl_x");
}

TEST_F(PlansTest, CancelsOnlyPendingSteps) {
  const auto made = insert_steps(conn_, plan_, {step("s1"), step("s2")});
  update_step_started(conn_, made[0].id, "d");
  EXPECT_EQ(try_cancel_pending_step_by_key(conn_, plan_, "s1", std::nullopt), std::nullopt);
  EXPECT_EQ(get_step_by_key(conn_, plan_, "s1")->status, StepStatus::Running);
  EXPECT_EQ(try_cancel_pending_step_by_key(conn_, plan_, "s2", std::nullopt), made[1].id);
  const auto s2 = get_step_by_key(conn_, plan_, "s2");
  EXPECT_EQ(s2->status, StepStatus::Skipped);
  EXPECT_EQ(s2->error_text, kDefaultCancelReason);
  EXPECT_EQ(s2->result_summary, kDefaultCancelReason);
  EXPECT_TRUE(s2->finished_at);
  EXPECT_EQ(try_cancel_pending_step_by_key(conn_, plan_, "zz", std::nullopt), std::nullopt);
}

TEST_F(PlansTest, StoredColumnsThatAreNotJsonReadLeniently) {
  const auto s = insert_steps(conn_, plan_, {step("s1")}).at(0);
  exec(R"(UPDATE task_steps SET after_keys_json = '"s0"', data_json = 'x{', result_data_json = 'y'
          WHERE id = ?1)",
       s.id);
  exec("UPDATE task_plans SET steps_json = 'nope' WHERE id = ?1", plan_);
  const auto got = get_step_by_key(conn_, plan_, "s1");
  EXPECT_TRUE(got->after_keys.empty());
  EXPECT_TRUE(got->data_json.is_null());
  EXPECT_FALSE(got->result_data);
  EXPECT_TRUE(get_plan(conn_, plan_)->steps_json.is_null());
}

TEST_F(PlansTest, ActivePlansIncludeAwaitingMoreOldestFirst) {
  const auto second = create_plan(conn_, {task_, "b", "t", json::array{}, 2});
  const auto third = create_plan(conn_, {task_, "c", "t", json::array{}, 2});
  exec("UPDATE task_plans SET created_at = 1 WHERE id = ?1", plan_);
  exec("UPDATE task_plans SET created_at = 2 WHERE id = ?1", second.id);
  exec("UPDATE task_plans SET created_at = 3 WHERE id = ?1", third.id);
  update_plan_status(conn_, plan_, PlanStatus::AwaitingMore, std::nullopt, std::nullopt,
                     std::nullopt);
  update_plan_status(conn_, second.id, PlanStatus::Done, 10, 20, std::nullopt);
  const auto active = list_active_plans(conn_, task_);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, plan_);
  EXPECT_EQ(active[1].id, third.id);
  EXPECT_EQ(count_active_plans(conn_, task_), 2);
  EXPECT_EQ(list_plans_by_task(conn_, task_, 1).at(0).id, third.id);
}

TEST_F(PlansTest, PlansAndStepsOfUnknownParentsFailOnTheForeignKey) {
  EXPECT_THROW(create_plan(conn_, {"task_missing", "", "t", json::array{}, 1}), DbError);
  EXPECT_THROW(insert_steps(conn_, "pl_missing", {step("s1")}), DbError);
}

TEST_F(PlansTest, DeletingATaskCascadesToPlansStepsArtifactsAndEvents) {
  insert_steps(conn_, plan_, {step("s1")});
  exec(
      "INSERT INTO task_artifacts (task_id, key, version, value_json, created_at) "
      "VALUES (?1, 'k', 1, '{}', 1)",
      task_);
  exec("INSERT INTO task_events (task_id, ts, event_type) VALUES (?1, 1, 'e')", task_);
  exec("DELETE FROM tasks WHERE id = ?1", task_);
  for (const char* table : {"task_plans", "task_steps", "task_artifacts", "task_events"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

}  // namespace
}  // namespace nolva::db::tasks
