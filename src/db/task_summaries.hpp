#pragma once

// One progress line per task workspace of a project, rolled up from its
// plans and steps, and the count of a project's open plans by goal text.
// Same conventions as tasks.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/plans.hpp"

namespace nolva::db::tasks {

struct TaskSummary {
  std::string id;
  std::string goal_md;
  std::string status;  // the column as stored
  std::string owner_agent_id;
  std::string origin_conversation_id;
  int64_t created_at = 0;
  std::optional<int64_t> archived_at;
  std::string runtime_status = "pending";
  int64_t steps_done = 0;
  int64_t steps_total = 0;
  int64_t steps_failed = 0;
  int64_t steps_skipped = 0;
};

// The plan id named by a "[retry-of <id>]" marker in a goal; nothing when
// there is no marker or the id is empty or holds white space.
std::optional<std::string> parse_retry_of(std::string_view goal_md);

// The roll-up of the statuses of a task's counted plans.
std::string_view roll_up(const std::vector<PlanStatus>& statuses);

// Every task of the project, newest first; plans reopened by a later plan of
// the same task (its retry marker) do not count. Two statements per call.
std::vector<TaskSummary> list_tasks_by_project(Connection& conn, std::string_view project_id);

// Draft and running plans of the project's tasks whose goal contains
// `fragment` (ASCII letters in any case; "%" and "_" match themselves).
int64_t count_active_forks_in_project(Connection& conn, std::string_view project_id,
                                      std::string_view fragment);

}  // namespace nolva::db::tasks
