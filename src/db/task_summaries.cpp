#include "db/task_summaries.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/like.hpp"
#include "db/row_read.hpp"

namespace nolva::db::tasks {

namespace {

struct PlanAgg {
  std::string task_id;
  std::string plan_id;
  std::string goal_md;
  PlanStatus status = PlanStatus::Draft;
  int64_t done = 0;
  int64_t total = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
};

// Length of the Unicode white-space character at `pos` in UTF-8, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (left >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left >= 3) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
      return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::optional<std::string> parse_retry_of(std::string_view goal) {
  constexpr std::string_view kMarker = "[retry-of ";
  const auto start = goal.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = goal.substr(start + kMarker.size());
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, close);
  while (!id.empty()) {
    const std::size_t n = space_at(id, 0);
    if (n == 0) break;
    id.remove_prefix(n);
  }
  while (!id.empty()) {
    const std::size_t n = space_before(id, id.size());
    if (n == 0) break;
    id.remove_suffix(n);
  }
  if (id.empty()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (space_at(id, i) != 0) return std::nullopt;
  }
  return std::string(id);
}

std::string_view roll_up(const std::vector<PlanStatus>& s) {
  auto any = [&](PlanStatus x) { return std::find(s.begin(), s.end(), x) != s.end(); };
  auto all = [&](PlanStatus x) {
    return std::all_of(s.begin(), s.end(), [&](PlanStatus y) { return y == x; });
  };
  if (s.empty()) return "pending";
  if (any(PlanStatus::Running)) return "running";
  if (any(PlanStatus::AwaitingMore)) return "awaiting";
  if (any(PlanStatus::Draft)) return "pending";
  if (all(PlanStatus::Done)) return "done";
  if (any(PlanStatus::Done) || any(PlanStatus::Partial)) return "partial";
  if (all(PlanStatus::Cancelled)) return "cancelled";
  return "failed";
}

std::vector<TaskSummary> list_tasks_by_project(Connection& conn, std::string_view project_id) {
  auto summaries = rows::query_all(
      conn,
      "SELECT id, goal_md, status, owner_agent_id, origin_conversation_id, created_at, "
      "archived_at FROM tasks WHERE project_id = ?1 ORDER BY created_at DESC",
      [](const Statement& st) {
        TaskSummary t;
        t.id = rows::text(st, 0);
        t.goal_md = rows::text(st, 1);
        t.status = rows::text(st, 2);
        t.owner_agent_id = rows::text(st, 3);
        t.origin_conversation_id = rows::text(st, 4);
        t.created_at = rows::integer(st, 5);
        t.archived_at = st.column_opt_int64(6);
        return t;
      },
      project_id);
  if (summaries.empty()) return summaries;

  const auto plans = rows::query_all(
      conn,
      "SELECT p.task_id, p.id, p.goal_md, p.status, "
      "COALESCE(SUM(s.status = 'done'), 0), COUNT(s.id), "
      "COALESCE(SUM(s.status = 'failed'), 0), COALESCE(SUM(s.status = 'skipped'), 0) "
      "FROM task_plans p JOIN tasks t ON t.id = p.task_id "
      "LEFT JOIN task_steps s ON s.plan_id = p.id "
      "WHERE t.project_id = ?1 GROUP BY p.id",
      [](const Statement& st) {
        PlanAgg a;
        a.task_id = rows::text(st, 0);
        a.plan_id = rows::text(st, 1);
        a.goal_md = rows::text(st, 2);
        a.status = parse_plan_status(rows::text(st, 3));
        a.done = st.column_int64(4);
        a.total = st.column_int64(5);
        a.failed = st.column_int64(6);
        a.skipped = st.column_int64(7);
        return a;
      },
      project_id);
  std::unordered_map<std::string, std::vector<const PlanAgg*>> by_task;
  for (const auto& p : plans) by_task[p.task_id].push_back(&p);

  for (auto& summary : summaries) {
    const auto it = by_task.find(summary.id);
    if (it == by_task.end()) continue;
    const auto& task_plans = it->second;
    std::unordered_set<std::string> ids;
    for (const auto* p : task_plans) ids.insert(p->plan_id);
    std::unordered_set<std::string> superseded;
    for (const auto* p : task_plans) {
      const auto target = parse_retry_of(p->goal_md);
      if (target && *target != p->plan_id && ids.contains(*target)) superseded.insert(*target);
    }
    // Markers that point at each other would hide every plan: count them all.
    if (superseded.size() == task_plans.size()) superseded.clear();
    std::vector<PlanStatus> statuses;
    for (const auto* p : task_plans) {
      if (superseded.contains(p->plan_id)) continue;
      summary.steps_done += p->done;
      summary.steps_total += p->total;
      summary.steps_failed += p->failed;
      summary.steps_skipped += p->skipped;
      statuses.push_back(p->status);
    }
    summary.runtime_status = roll_up(statuses);
  }
  return summaries;
}

int64_t count_active_forks_in_project(Connection& conn, std::string_view project_id,
                                      std::string_view fragment) {
  return conn
      .query_scalar<int64_t>(
          "SELECT COUNT(*) FROM task_plans p JOIN tasks t ON t.id = p.task_id "
          "WHERE t.project_id = ?1 AND p.status IN ('draft', 'running') "
          "AND p.goal_md LIKE ?2 ESCAPE '\\'",
          project_id, "%" + like_escape(fragment) + "%")
      .value_or(0);
}

}  // namespace nolva::db::tasks
