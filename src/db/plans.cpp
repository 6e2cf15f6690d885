#include "db/plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "db/row_read.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::db::tasks {

namespace json = boost::json;

namespace {

constexpr std::string_view kPlanStatusTexts[] = {"draft",  "running",   "done",         "partial",
                                                 "failed", "cancelled", "awaiting_more"};
constexpr std::string_view kStepStatusTexts[] = {"pending", "running", "done",
                                                 "failed",  "skipped", "awaiting"};

template <class E, std::size_t N>
E parse_exact(std::string_view text, const std::string_view (&texts)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

std::vector<std::string> string_array(const Statement& st, int col) {
  std::vector<std::string> out;
  auto v = parse_json_column(st, col);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

std::string keys_json(const std::vector<std::string>& keys) {
  json::array a;
  for (const auto& k : keys) a.emplace_back(k);
  return util::json::dump(a);
}

std::vector<PlanStep> write_steps(Connection& conn, std::string_view plan_id,
                                  const std::vector<NewPlanStep>& steps) {
  std::vector<PlanStep> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    PlanStep step;
    step.id = insert_with_fresh_id(gen_step_id, [&](const std::string& id) {
      conn.execute(
          "INSERT INTO task_steps (id, plan_id, step_key, task_type, data_json, after_keys_json, "
          "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')",
          id, plan_id, s.step_key, s.task_type, json_text(s.data_json), keys_json(s.after_keys));
    });
    step.plan_id = plan_id;
    step.step_key = s.step_key;
    step.task_type = s.task_type;
    step.data_json = s.data_json;
    step.after_keys = s.after_keys;
    out.push_back(std::move(step));
  }
  return out;
}

void require_changed(int64_t changed, std::string_view what, std::string_view id) {
  if (changed == 0)
    throw StoreError(ErrorKind::NotFound, fmt::format("{} not found: {}", what, id));
}

}  // namespace

std::string_view plan_status_text(PlanStatus s) {
  return kPlanStatusTexts[static_cast<std::size_t>(s)];
}
std::string_view step_status_text(StepStatus s) {
  return kStepStatusTexts[static_cast<std::size_t>(s)];
}
PlanStatus parse_plan_status(std::string_view text) {
  return parse_exact<PlanStatus>(text, kPlanStatusTexts);
}
StepStatus parse_step_status(std::string_view text) {
  return parse_exact<StepStatus>(text, kStepStatusTexts);
}
bool is_active(PlanStatus s) {
  return s == PlanStatus::Draft || s == PlanStatus::Running || s == PlanStatus::AwaitingMore;
}

json::object to_json(const Plan& p) {
  json::object o;
  o["id"] = p.id;
  o["task_id"] = p.task_id;
  o["goal_md"] = p.goal_md;
  o["status"] = plan_status_text(p.status);
  o["steps_json"] = p.steps_json;
  o["parallelism"] = p.parallelism;
  o["trace_id"] = p.trace_id;
  o["created_at"] = p.created_at;
  if (p.started_at) o["started_at"] = *p.started_at;
  if (p.finished_at) o["finished_at"] = *p.finished_at;
  if (p.error_text) o["error_text"] = *p.error_text;
  return o;
}

json::object to_json(const PlanStep& s) {
  json::object o;
  o["id"] = s.id;
  o["plan_id"] = s.plan_id;
  o["step_key"] = s.step_key;
  o["task_type"] = s.task_type;
  o["data_json"] = s.data_json;
  json::array keys;
  for (const auto& k : s.after_keys) keys.emplace_back(k);
  o["after_keys"] = std::move(keys);
  o["status"] = step_status_text(s.status);
  if (s.dispatch_id) o["dispatch_id"] = *s.dispatch_id;
  if (s.result_data) o["result_data"] = *s.result_data;
  if (s.result_summary) o["result_summary"] = *s.result_summary;
  if (s.error_text) o["error_text"] = *s.error_text;
  if (s.started_at) o["started_at"] = *s.started_at;
  if (s.finished_at) o["finished_at"] = *s.finished_at;
  if (s.timeout_ms_override) o["timeout_ms_override"] = *s.timeout_ms_override;
  if (s.expect) o["expect"] = *s.expect;
  return o;
}

const std::string_view kPlanColumns =
    "id, task_id, goal_md, status, steps_json, parallelism, trace_id, created_at, started_at, "
    "finished_at, error_text";
const std::string_view kStepColumns =
    "id, plan_id, step_key, task_type, data_json, after_keys_json, status, dispatch_id, "
    "result_data_json, result_summary, error_text, started_at, finished_at, "
    "timeout_ms_override, expect_json";

Plan row_to_plan(const Statement& st) {
  Plan p;
  p.id = rows::text(st, 0);
  p.task_id = rows::text(st, 1);
  p.goal_md = rows::text(st, 2);
  p.status = parse_plan_status(rows::text(st, 3));
  p.steps_json = json_or_null(st, 4);
  p.parallelism = rows::integer(st, 5);
  p.trace_id = rows::text(st, 6);
  p.created_at = rows::integer(st, 7);
  p.started_at = st.column_opt_int64(8);
  p.finished_at = st.column_opt_int64(9);
  p.error_text = st.column_opt_text(10);
  return p;
}

PlanStep row_to_step(const Statement& st) {
  PlanStep s;
  s.id = rows::text(st, 0);
  s.plan_id = rows::text(st, 1);
  s.step_key = rows::text(st, 2);
  s.task_type = rows::text(st, 3);
  s.data_json = json_or_null(st, 4);
  s.after_keys = string_array(st, 5);
  s.status = parse_step_status(rows::text(st, 6));
  s.dispatch_id = st.column_opt_text(7);
  s.result_data = parse_json_column(st, 8);
  s.result_summary = st.column_opt_text(9);
  s.error_text = st.column_opt_text(10);
  s.started_at = st.column_opt_int64(11);
  s.finished_at = st.column_opt_int64(12);
  s.timeout_ms_override = st.column_opt_int64(13);
  s.expect = parse_json_column(st, 14);
  return s;
}

Plan create_plan(Connection& conn, const NewPlan& np) {
  const int64_t now = util::now_ms();
  Plan p;
  p.id = insert_with_fresh_id(gen_plan_id, [&](const std::string& id) {
    conn.execute(
        "INSERT INTO task_plans (id, task_id, goal_md, status, steps_json, parallelism, trace_id, "
        "created_at) VALUES (?1, ?2, ?3, 'draft', ?4, ?5, ?6, ?7)",
        id, np.task_id, np.goal_md, json_text(np.steps_json), np.parallelism, np.trace_id, now);
  });
  p.task_id = np.task_id;
  p.goal_md = np.goal_md;
  p.steps_json = np.steps_json;
  p.parallelism = np.parallelism;
  p.trace_id = np.trace_id;
  p.created_at = now;
  return p;
}

std::vector<PlanStep> insert_steps(Connection& conn, std::string_view plan_id,
                                   const std::vector<NewPlanStep>& steps) {
  if (steps.empty()) return {};
  std::unordered_set<std::string> keys;
  for (const auto& s : steps) {
    if (!keys.insert(s.step_key).second) {
      throw StoreError(ErrorKind::InvalidInput,
                       fmt::format("duplicate step_key in plan {}", plan_id));
    }
  }
  for (const auto& s : steps) {
    for (const auto& k : s.after_keys) {
      if (!keys.contains(k)) {
        throw StoreError(ErrorKind::InvalidInput,
                         fmt::format("step `{}` in plan {} references unknown after_key `{}`",
                                     s.step_key, plan_id, k));
      }
    }
  }
  return write_steps(conn, plan_id, steps);
}

std::vector<PlanStep> append_steps(Connection& conn, std::string_view plan_id,
                                   const std::vector<NewPlanStep>& steps) {
  if (steps.empty()) return {};
  std::unordered_set<std::string> existing;
  {
    auto st = conn.prepare("SELECT step_key FROM task_steps WHERE plan_id = ?1");
    st.bind_all(plan_id);
    while (st.step()) existing.insert(st.column_text(0));
  }
  std::unordered_set<std::string> batch;
  for (const auto& s : steps) {
    if (batch.contains(s.step_key)) {
      throw StoreError(ErrorKind::InvalidInput,
                       fmt::format("duplicate step_key `{}` within append batch for plan {}",
                                   s.step_key, plan_id));
    }
    if (existing.contains(s.step_key)) {
      throw StoreError(
          ErrorKind::InvalidInput,
          fmt::format("step_key `{}` already exists in plan {} (append must use new keys)",
                      s.step_key, plan_id));
    }
    batch.insert(s.step_key);
  }
  for (const auto& s : steps) {
    for (const auto& k : s.after_keys) {
      if (!existing.contains(k) && !batch.contains(k)) {
        throw StoreError(
            ErrorKind::InvalidInput,
            fmt::format(
                "step `{}` references unknown after_key `{}` (allowed = existing plan steps + this "
                "batch)",
                s.step_key, k));
      }
    }
  }
  // Kahn's walk over the new steps only; edges to existing steps are satisfied.
  std::unordered_map<std::string, std::size_t> in_degree;
  for (const auto& s : steps) {
    std::unordered_set<std::string> named;
    for (const auto& k : s.after_keys) {
      if (batch.contains(k)) named.insert(k);
    }
    in_degree[s.step_key] = named.size();
  }
  std::deque<std::string> queue;
  for (const auto& s : steps) {
    if (in_degree[s.step_key] == 0) queue.push_back(s.step_key);
  }
  std::size_t counted = 0;
  while (!queue.empty()) {
    const std::string key = std::move(queue.front());
    queue.pop_front();
    ++counted;
    for (const auto& s : steps) {
      if (std::find(s.after_keys.begin(), s.after_keys.end(), key) == s.after_keys.end()) continue;
      if (--in_degree[s.step_key] == 0) queue.push_back(s.step_key);
    }
  }
  if (counted < steps.size()) {
    std::set<std::string> stuck;
    for (const auto& [k, d] : in_degree) {
      if (d > 0) stuck.insert(k);
    }
    std::string list;
    for (const auto& k : stuck) {
      if (!list.empty()) list += ", ";
      list += fmt::format("\"{}\"", k);
    }
    throw StoreError(ErrorKind::InvalidInput,
                     fmt::format("append batch contains a cycle within new steps: [{}]", list));
  }
  return write_steps(conn, plan_id, steps);
}

std::optional<Plan> get_plan(Connection& conn, std::string_view plan_id) {
  auto found =
      rows::query_all(conn, fmt::format("SELECT {} FROM task_plans WHERE id = ?1", kPlanColumns),
                      row_to_plan, plan_id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Plan> list_plans_by_task(Connection& conn, std::string_view task_id, int64_t limit) {
  return rows::query_all(conn,
                         fmt::format("SELECT {} FROM task_plans WHERE task_id = ?1 "
                                     "ORDER BY created_at DESC, rowid DESC LIMIT ?2",
                                     kPlanColumns),
                         row_to_plan, task_id, limit);
}

std::vector<Plan> list_active_plans(Connection& conn, std::string_view task_id) {
  return rows::query_all(
      conn,
      fmt::format("SELECT {} FROM task_plans WHERE task_id = ?1 AND status IN "
                  "('draft', 'running', 'awaiting_more') ORDER BY created_at ASC, rowid ASC",
                  kPlanColumns),
      row_to_plan, task_id);
}

int64_t count_active_plans(Connection& conn, std::string_view task_id) {
  return conn
      .query_scalar<int64_t>(
          "SELECT COUNT(*) FROM task_plans WHERE task_id = ?1 AND status IN "
          "('draft', 'running', 'awaiting_more')",
          task_id)
      .value_or(0);
}

void update_plan_status(Connection& conn, std::string_view plan_id, PlanStatus status,
                        std::optional<int64_t> started_at, std::optional<int64_t> finished_at,
                        const std::optional<std::string>& error_text) {
  require_changed(
      conn.execute("UPDATE task_plans SET status = ?2, "
                   "started_at = COALESCE(?3, started_at), "
                   "finished_at = COALESCE(?4, finished_at), "
                   "error_text = COALESCE(?5, error_text) WHERE id = ?1",
                   plan_id, plan_status_text(status), started_at, finished_at, error_text),
      "plan", plan_id);
}

std::vector<PlanStep> list_steps(Connection& conn, std::string_view plan_id) {
  return rows::query_all(
      conn,
      fmt::format("SELECT {} FROM task_steps WHERE plan_id = ?1 ORDER BY rowid", kStepColumns),
      row_to_step, plan_id);
}

std::optional<PlanStep> get_step_by_key(Connection& conn, std::string_view plan_id,
                                        std::string_view step_key) {
  return rows::query_one(
      conn,
      fmt::format("SELECT {} FROM task_steps WHERE plan_id = ?1 AND step_key = ?2", kStepColumns),
      row_to_step, plan_id, step_key);
}

std::vector<PlanStep> step_descendants(Connection& conn, std::string_view plan_id,
                                       std::string_view step_key) {
  const auto steps = list_steps(conn, plan_id);
  std::unordered_map<std::string, const PlanStep*> by_key;
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& s : steps) {
    by_key.emplace(s.step_key, &s);
    for (const auto& k : s.after_keys) children[k].push_back(s.step_key);
  }
  std::unordered_set<std::string> visited;
  std::deque<std::string> queue;
  auto offer = [&](const std::string& key) {
    if (auto it = children.find(key); it != children.end()) {
      for (const auto& c : it->second) {
        if (visited.insert(c).second) queue.push_back(c);
      }
    }
  };
  offer(std::string(step_key));
  std::vector<PlanStep> out;
  while (!queue.empty()) {
    const std::string key = std::move(queue.front());
    queue.pop_front();
    if (auto it = by_key.find(key); it != by_key.end()) out.push_back(*it->second);
    offer(key);
  }
  return out;
}

void update_step_started(Connection& conn, std::string_view step_id, std::string_view dispatch_id) {
  require_changed(conn.execute("UPDATE task_steps SET status = 'running', dispatch_id = ?2, "
                               "started_at = ?3 WHERE id = ?1",
                               step_id, dispatch_id, util::now_ms()),
                  "step", step_id);
}

void update_step_finished(Connection& conn, std::string_view step_id, StepStatus status,
                          const std::optional<std::string>& result_summary,
                          const std::optional<json::value>& result_data,
                          const std::optional<std::string>& error_text) {
  std::optional<std::string> data;
  if (result_data && !result_data->is_null()) data = json_text(*result_data);
  require_changed(conn.execute("UPDATE task_steps SET status = ?2, "
                               "result_summary = COALESCE(?3, result_summary), "
                               "result_data_json = COALESCE(?4, result_data_json), "
                               "error_text = COALESCE(?5, error_text), finished_at = ?6 "
                               "WHERE id = ?1",
                               step_id, step_status_text(status), result_summary, data, error_text,
                               util::now_ms()),
                  "step", step_id);
}

void update_step_expect(Connection& conn, std::string_view step_id,
                        const std::optional<json::value>& expect) {
  std::optional<std::string> text;
  if (expect && !expect->is_null()) text = json_text(*expect);
  require_changed(
      conn.execute("UPDATE task_steps SET expect_json = ?2 WHERE id = ?1", step_id, text), "step",
      step_id);
}

void update_step_timeout_override(Connection& conn, std::string_view step_id,
                                  std::optional<int64_t> timeout_ms) {
  require_changed(conn.execute("UPDATE task_steps SET timeout_ms_override = ?2 WHERE id = ?1",
                               step_id, timeout_ms),
                  "step", step_id);
}

std::optional<std::string> try_cancel_pending_step_by_key(
    Connection& conn, std::string_view plan_id, std::string_view step_key,
    const std::optional<std::string>& reason) {
  auto step = get_step_by_key(conn, plan_id, step_key);
  if (!step || step->status != StepStatus::Pending) return std::nullopt;
  const std::string why = reason.value_or(std::string(kDefaultCancelReason));
  // Guarded by the status: a step dispatched since the read stays as it is.
  conn.execute(
      "UPDATE task_steps SET status = 'skipped', finished_at = ?2, error_text = ?3, "
      "result_summary = ?3 WHERE id = ?1 AND status = 'pending'",
      step->id, util::now_ms(), why);
  return step->id;
}

}  // namespace nolva::db::tasks
