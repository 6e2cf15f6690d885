#include "api/schedules/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api/body.hpp"
#include "runtime/blocking.hpp"
#include "schedule/cron.hpp"
#include "schedule/scheduler.hpp"
#include "util/time.hpp"

namespace nolva::api::schedules {

namespace bj = boost::json;
namespace sc = ::nolva::schedule;

namespace {

constexpr std::string_view kRunPlan = "agent.run_plan";
constexpr std::string_view kHistoryNote =
    "agent-side fire history is served by the WS ScheduleFired stream; persistent history lands in M2";

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

bj::value nullable(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }
bj::value nullable(const std::optional<int64_t>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

void require_signed_in(const ApiState& state) {
  if (!state.auth_view().signed_in) throw AppError::unauthorized("not authenticated");
}

// Every row of the account's schedule table (unreadable rows skipped and logged).
boost::asio::awaitable<std::vector<sc::AgentSchedule>> load_rows(const ApiState& state) {
  const auto queue = state.require_account().dbs.queue;
  auto op = runtime::blocking([queue]() -> std::expected<std::vector<sc::AgentSchedule>, std::string> {
    try {
      auto conn = queue.get();
      return sc::load_pending(*conn).rows;
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  auto rows = co_await std::move(op);
  if (!rows) throw AppError::database(rows.error());
  co_return std::move(*rows);
}

std::string_view source_of(const sc::AgentSchedule& s) {
  return s.task_kind == kRunPlan ? "task_plan" : "agent_schedule";
}

bj::object plain_entry(const sc::AgentSchedule& s, int64_t now) {
  const auto d = describe_spec(s.spec);
  const auto [kind, value] = sc::target_to_row(s.target);
  return bj::object{{"id", s.id},
                    {"owner_agent_id", s.owner_agent_id},
                    {"target_kind", kind},
                    {"target_value", value.value_or("self")},
                    {"task_kind", s.task_kind},
                    {"payload", s.payload},
                    {"spec_kind", d.kind},
                    {"spec_label", d.label},
                    {"spec_detail", d.detail},
                    {"dedup_key", nullable(s.dedup_key)},
                    {"next_fire_at_ms", s.next_fire_at},
                    {"next_fire_in_ms", saturating_sub(s.next_fire_at, now)},
                    {"created_at_ms", s.created_at},
                    {"priority", dispatch::display_text(s.priority)},
                    {"enabled", s.enabled},
                    {"max_runs", nullable(s.max_runs)},
                    {"run_count", s.run_count}};
}

bj::object answer(bj::array entries, int64_t now) {
  const auto count = entries.size();
  bj::object out(entries.storage());  // same storage: the entries move, not copy
  out["schedules"] = std::move(entries);
  out["count"] = count;
  out["server_now_ms"] = now;
  return out;
}

boost::asio::awaitable<Reply> list_all(Call& call) {
  require_signed_in(call.state);
  auto loading = load_rows(call.state);
  const auto rows = co_await std::move(loading);
  const int64_t now = util::now_ms();
  bj::array out;
  for (const auto& s : rows) out.push_back(plain_entry(s, now));
  co_return json_reply(answer(std::move(out), now));
}

boost::asio::awaitable<Reply> list_unified(Call& call) {
  require_signed_in(call.state);
  const int64_t now = util::now_ms();
  auto loading = load_rows(call.state);
  auto rows = co_await std::move(loading);
  // Pipeline triggers join here once pipelines are stored; until then there are none.
  // The entries live only until the answer is written: one arena holds them all.
  bj::monotonic_resource arena;
  co_return json_reply(answer(unified_entries(std::move(rows), now, bj::storage_ptr(&arena)), now));
}

void ensure_agent_source(std::string_view source) {
  if (source == "agent_schedule" || source == "task_plan") return;
  if (source == "js_pipeline")
    throw AppError::bad_request("js_pipeline 源请走 /api/js-pipelines/{id}/trigger 与 /enabled");
  throw AppError::bad_request(fmt::format("unknown schedule source: {}", source));
}

boost::asio::awaitable<void> ensure_schedule_exists(const ApiState& state, const std::string& id) {
  const auto queue = state.require_account().dbs.queue;
  auto op = runtime::blocking([queue, id]() -> std::expected<bool, std::string> {
    try {
      auto conn = queue.get();
      auto row = sc::get_by_id(*conn, id);
      if (!row) return std::unexpected(row.error());
      return row->has_value();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  const auto found = co_await std::move(op);
  if (!found) throw AppError::database(found.error());
  if (!*found) throw AppError::not_found(fmt::format("schedule `{}` 不存在", id));
}

sc::SchedulerHandle scheduler_handle(const ApiState& state) {
  auto handle = state.scheduler ? state.scheduler() : std::nullopt;
  if (!handle) throw AppError::internal("AgentScheduler 未启动(账号未挂载?)");
  return *handle;
}

void throw_command_error(const sc::SchedulerError& e) {
  switch (e.kind) {
    case sc::SchedulerError::Kind::NotFound:
      throw AppError::not_found(e.message);
    case sc::SchedulerError::Kind::Storage:
      throw AppError::database(e.message);
    default:
      throw AppError::internal(e.message);
  }
}

struct Target {
  std::string source;
  std::string id;
};

Target path_target(const Call& call) {
  return {std::string(call.param("source").value_or("")), std::string(call.param("id").value_or(""))};
}

// The checks every changing route makes, in order: sign-in, source, row.
boost::asio::awaitable<Target> changing_target(const Call& call) {
  require_signed_in(call.state);
  auto t = path_target(call);
  ensure_agent_source(t.source);
  auto checking = ensure_schedule_exists(call.state, t.id);
  co_await std::move(checking);
  co_return t;
}

boost::asio::awaitable<Reply> history(Call& call) {
  require_signed_in(call.state);
  const auto t = path_target(call);
  if (t.source == "js_pipeline") {
    // No pipeline runs are stored yet: every pipeline has an empty history.
    co_return json_reply(bj::object{{"source", t.source}, {"id", t.id}, {"history", bj::array{}}, {"count", 0}});
  }
  if (t.source == "agent_schedule" || t.source == "task_plan") {
    co_return json_reply(bj::object{{"source", t.source},
                                    {"id", t.id},
                                    {"history", bj::array{}},
                                    {"count", 0},
                                    {"note", kHistoryNote}});
  }
  throw AppError::bad_request(fmt::format("unknown schedule source: {}", t.source));
}

boost::asio::awaitable<Reply> remove_schedule(Call& call) {
  auto checking = changing_target(call);
  const auto t = co_await std::move(checking);
  const auto handle = scheduler_handle(call.state);
  auto cancelling = handle.cancel_by_id(t.id);
  auto done = co_await std::move(cancelling);
  if (!done) throw_command_error(done.error());
  co_return json_reply(bj::object{{"ok", true}, {"id", t.id}});
}

boost::asio::awaitable<Reply> set_schedule_enabled(Call& call) {
  auto body = read_json_body<EnabledBody>(call);
  if (!body) co_return std::move(body.error());
  auto checking = changing_target(call);
  const auto t = co_await std::move(checking);
  const auto handle = scheduler_handle(call.state);
  auto setting = handle.set_enabled(t.id, body->enabled);
  auto done = co_await std::move(setting);
  if (!done) throw_command_error(done.error());
  co_return json_reply(bj::object{{"ok", true}, {"id", t.id}, {"enabled", body->enabled}});
}

boost::asio::awaitable<Reply> update_schedule_spec(Call& call) {
  auto body = read_json_body<SpecBody>(call);
  if (!body) co_return std::move(body.error());
  auto checking = changing_target(call);
  const auto t = co_await std::move(checking);
  auto spec = parse_spec_body(*body, util::now_ms());
  if (!spec) throw AppError::bad_request(spec.error());
  const auto d = describe_spec(*spec);
  const auto handle = scheduler_handle(call.state);
  auto updating = handle.update_spec(t.id, *spec);
  auto done = co_await std::move(updating);
  if (!done) throw_command_error(done.error());
  co_return json_reply(bj::object{{"ok", true}, {"id", t.id}, {"spec_kind", d.kind}, {"spec_label", d.label}});
}

}  // namespace

std::string format_duration_ms(int64_t ms) {
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m", ms / 60'000);
  if (ms < 86'400'000) return fmt::format("{}h", ms / 3'600'000);
  return fmt::format("{}d", ms / 86'400'000);
}

SpecDescription describe_spec(const sc::ScheduleSpec& spec) {
  if (const auto* s = std::get_if<sc::SpecOnce>(&spec))
    return {fmt::format("at epoch_ms={}", s->at), "once", bj::object{{"at_ms", s->at}}};
  if (const auto* s = std::get_if<sc::SpecDelay>(&spec))
    return {fmt::format("once after {}", format_duration_ms(s->after_ms)), "delay",
            bj::object{{"after_ms", s->after_ms}}};
  if (const auto* s = std::get_if<sc::SpecInterval>(&spec))
    return {fmt::format("every {}", format_duration_ms(s->every_ms)), "interval",
            bj::object{{"every_ms", s->every_ms}, {"start_at_ms", nullable(s->start_at)}}};
  const auto& c = std::get<sc::SpecCron>(spec);
  return {fmt::format("{}(本地)", c.expr), "cron", bj::object{{"expr", c.expr}}};
}

std::optional<TriggerProjection> project_trigger_spec(const bj::value& trigger, int64_t last_run_ms,
                                                      int64_t now_ms) {
  const auto* o = trigger.if_object();
  const auto* type = o ? o->if_contains("type") : nullptr;
  if (!type || !type->is_string()) return std::nullopt;
  const std::string_view t = type->as_string();
  if (t == "event") {
    const auto* ev = o->if_contains("event_type");
    const std::string name = ev && ev->is_string() ? std::string(ev->as_string()) : std::string("*");
    return TriggerProjection{fmt::format("on {}", name), "event", std::nullopt};
  }
  if (t == "interval") {
    const auto* ms = o->if_contains("ms");
    int64_t v = 0;
    if (ms && ms->is_int64()) v = ms->as_int64();
    else if (ms && ms->is_uint64() && ms->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      v = static_cast<int64_t>(ms->as_uint64());
    if (v < 1) return std::nullopt;
    return TriggerProjection{fmt::format("每 {}", format_duration_ms(v)), "interval",
                             last_run_ms > 0 ? sc::saturating_add(last_run_ms, v) : now_ms};
  }
  if (t == "cron") {
    const auto* expr = o->if_contains("expr");
    if (!expr || !expr->is_string()) return std::nullopt;
    const std::string e(expr->as_string());
    return TriggerProjection{fmt::format("{}(本地)", e), "cron",
                             sc::cron_next_after_local(e, last_run_ms > 0 ? last_run_ms : now_ms)};
  }
  return std::nullopt;
}

std::expected<sc::ScheduleSpec, std::string> parse_spec_body(const SpecBody& body, int64_t now_ms) {
  const int n = (body.cron ? 1 : 0) + (body.every_ms ? 1 : 0) + (body.at_ms ? 1 : 0) + (body.after_ms ? 1 : 0);
  if (n != 1) return std::unexpected(std::string("cron / every_ms / at_ms / after_ms 必须恰好给一个"));
  if (body.cron) {
    if (auto err = sc::validate_cron_expr(*body.cron)) return std::unexpected(fmt::format("cron 表达式无效:{}", *err));
    // A cron that fires seconds apart would start a model run every few seconds: the
    // same floor as intervals applies.
    if (sc::cron_fires_too_often(*body.cron, now_ms))
      return std::unexpected(fmt::format("cron 表达式触发间隔不足 {}(1 分钟):{}", sc::kMinRecurringGapMs, *body.cron));
    std::string_view e = *body.cron;
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    return sc::SpecCron{std::string(e)};
  }
  if (body.every_ms) {
    if (*body.every_ms < sc::kMinRecurringGapMs)
      return std::unexpected(fmt::format("every_ms 最小 {}(1 分钟),拿到 {}", sc::kMinRecurringGapMs, *body.every_ms));
    return sc::SpecInterval{*body.every_ms, std::nullopt};
  }
  if (body.at_ms) {
    if (*body.at_ms <= 0) return std::unexpected(std::string("at_ms 必须是未来的 epoch ms"));
    return sc::SpecOnce{*body.at_ms};
  }
  if (*body.after_ms <= 0) return std::unexpected(std::string("after_ms 必须为正"));
  return sc::SpecDelay{*body.after_ms};
}

bj::array unified_entries(std::vector<sc::AgentSchedule> rows, int64_t now, bj::storage_ptr sp) {
  // Rows come in next-fire order from the table; sorted (stably) here only when not.
  const auto before = [](const sc::AgentSchedule& a, const sc::AgentSchedule& b) {
    return a.next_fire_at < b.next_fire_at;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
  bj::array out(sp);
  out.reserve(rows.size());
  for (auto& s : rows) {
    auto d = describe_spec(s.spec);
    bj::object entry({{"source", source_of(s)},
                             {"id", std::move(s.id)},
                             {"kind", std::move(d.kind)},
                             {"spec_label", std::move(d.label)},
                             {"spec_detail", std::move(d.detail)},
                             {"owner", std::move(s.owner_agent_id)},
                             {"target", std::move(s.task_kind)},
                             {"enabled", s.enabled},
                             {"next_fire_at_ms", s.next_fire_at},
                             {"next_fire_in_ms", saturating_sub(s.next_fire_at, now)},
                             {"dedup_key", nullable(s.dedup_key)},
                             {"max_runs", nullable(s.max_runs)},
                             {"run_count", s.run_count},
                             {"detail", bj::object{{"payload", std::move(s.payload)}}}},
                     sp);
    out.push_back(std::move(entry));
  }
  return out;
}

Router routes() {
  Router r;
  r.route("GET", "/", list_all);
  r.route("GET", "/unified", list_unified);
  r.route("GET", "/:source/:id/history", history);
  r.route("DELETE", "/:source/:id", remove_schedule);
  r.route("POST", "/:source/:id/enabled", set_schedule_enabled);
  r.route("POST", "/:source/:id/spec", update_schedule_spec);
  return r;
}

}  // namespace nolva::api::schedules
