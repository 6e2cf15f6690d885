#pragma once

// Plans (graphs of steps) of a task workspace and their steps: records, JSON
// forms, creation, the two ways of adding steps with their validation, the
// dependency walk and the state updates. Same conventions as tasks.hpp.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/tasks.hpp"

namespace nolva::db::tasks {

enum class PlanStatus : uint8_t { Draft, Running, Done, Partial, Failed, Cancelled, AwaitingMore };
enum class StepStatus : uint8_t { Pending, Running, Done, Failed, Skipped, Awaiting };

std::string_view plan_status_text(PlanStatus s);
std::string_view step_status_text(StepStatus s);
// Exact comparison; any other text reads as Draft / Pending.
PlanStatus parse_plan_status(std::string_view text);
StepStatus parse_step_status(std::string_view text);
// Draft, Running and AwaitingMore.
bool is_active(PlanStatus s);

struct Plan {
  std::string id;
  std::string task_id;
  std::string goal_md;
  PlanStatus status = PlanStatus::Draft;
  boost::json::value steps_json;  // null when the column is not JSON
  int64_t parallelism = 4;
  std::string trace_id;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<std::string> error_text;
};

struct PlanStep {
  std::string id;
  std::string plan_id;
  std::string step_key;
  std::string task_type;
  boost::json::value data_json;         // null when the column is not JSON
  std::vector<std::string> after_keys;  // empty unless the column is an array of strings
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> dispatch_id;
  std::optional<boost::json::value> result_data;
  std::optional<std::string> result_summary;
  std::optional<std::string> error_text;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<int64_t> timeout_ms_override;
  std::optional<boost::json::value> expect;
};

struct NewPlan {
  std::string task_id;
  std::string goal_md;
  std::string trace_id;
  boost::json::value steps_json;
  int64_t parallelism = 4;
};

struct NewPlanStep {
  std::string step_key;
  std::string task_type;
  std::vector<std::string> after_keys;
  boost::json::value data_json;
};

boost::json::object to_json(const Plan& p);
boost::json::object to_json(const PlanStep& s);

extern const std::string_view kPlanColumns;  // 11, in field order
extern const std::string_view kStepColumns;  // 15, in field order
Plan row_to_plan(const Statement& st);
PlanStep row_to_step(const Statement& st);

// Status "draft"; no steps.
Plan create_plan(Connection& conn, const NewPlan& plan);
// Validates the whole list first (unique keys, after_keys among the list's
// keys; cycles are not looked for), then inserts in order. StoreError on a
// refused list, with nothing written.
std::vector<PlanStep> insert_steps(Connection& conn, std::string_view plan_id,
                                   const std::vector<NewPlanStep>& steps);
// For a plan that has steps: new keys only, dependencies among existing and
// new keys, and no cycle among the new steps. StoreError with nothing written.
std::vector<PlanStep> append_steps(Connection& conn, std::string_view plan_id,
                                   const std::vector<NewPlanStep>& steps);
std::optional<Plan> get_plan(Connection& conn, std::string_view plan_id);
// Newest first.
std::vector<Plan> list_plans_by_task(Connection& conn, std::string_view task_id, int64_t limit);
// Draft, running and awaiting_more plans, oldest first.
std::vector<Plan> list_active_plans(Connection& conn, std::string_view task_id);
int64_t count_active_plans(Connection& conn, std::string_view task_id);
// Absent times and error keep the stored values. StoreError "plan not found: <id>".
void update_plan_status(Connection& conn, std::string_view plan_id, PlanStatus status,
                        std::optional<int64_t> started_at, std::optional<int64_t> finished_at,
                        const std::optional<std::string>& error_text);

// In insertion order.
std::vector<PlanStep> list_steps(Connection& conn, std::string_view plan_id);
std::optional<PlanStep> get_step_by_key(Connection& conn, std::string_view plan_id,
                                        std::string_view step_key);
// Every step that waits on `step_key` directly or transitively, once each,
// breadth first (children in insertion order).
std::vector<PlanStep> step_descendants(Connection& conn, std::string_view plan_id,
                                       std::string_view step_key);

// Each throws StoreError "step not found: <id>" when no row changed.
void update_step_started(Connection& conn, std::string_view step_id, std::string_view dispatch_id);
// finished_at moves always; absent (or JSON null) values keep the stored ones.
void update_step_finished(Connection& conn, std::string_view step_id, StepStatus status,
                          const std::optional<std::string>& result_summary,
                          const std::optional<boost::json::value>& result_data,
                          const std::optional<std::string>& error_text);
// Absent or JSON null clears the contract.
void update_step_expect(Connection& conn, std::string_view step_id,
                        const std::optional<boost::json::value>& expect);
void update_step_timeout_override(Connection& conn, std::string_view step_id,
                                  std::optional<int64_t> timeout_ms);

inline constexpr std::string_view kDefaultCancelReason =
    "cancelled by Main AI (plan_cancel_pending)";
// Skips the step while it is still pending; its id, or nothing when there is
// no such step or it had left "pending" when read.
std::optional<std::string> try_cancel_pending_step_by_key(Connection& conn,
                                                          std::string_view plan_id,
                                                          std::string_view step_key,
                                                          const std::optional<std::string>& reason);

}  // namespace nolva::db::tasks
