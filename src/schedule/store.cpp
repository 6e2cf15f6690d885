#include "schedule/store.hpp"

#include <fmt/format.h>

#include <limits>

#include <boost/json/parse.hpp>

#include "log/logging.hpp"
#include "schedule/cron.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::schedule {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("db::agent_schedules"); }

constexpr std::string_view kColumns =
    "id, owner_agent_id, target_kind, target_value, task_kind, payload, spec, dedup_key, "
    "next_fire_at, created_at, priority, enabled, max_runs, run_count";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::expected<int64_t, std::string> read_i64(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_uint64());
  return std::unexpected(util::json::invalid_type(*v, "i64"));
}

}  // namespace

bj::object spec_to_json(const ScheduleSpec& spec) {
  return std::visit(
      Overloaded{
          [](const SpecOnce& s) { return bj::object{{"type", "once"}, {"at", s.at}}; },
          [](const SpecDelay& s) { return bj::object{{"type", "delay"}, {"after_ms", s.after_ms}}; },
          [](const SpecInterval& s) {
            bj::object o{{"type", "interval"}, {"every_ms", s.every_ms}};
            if (s.start_at) o["start_at"] = *s.start_at;
            return o;
          },
          [](const SpecCron& s) { return bj::object{{"type", "cron"}, {"expr", s.expr}}; },
      },
      spec);
}

std::string spec_to_text(const ScheduleSpec& spec) { return util::json::dump(spec_to_json(spec)); }

std::expected<ScheduleSpec, std::string> spec_from_text(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  const auto& v = doc->value;
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "internally tagged enum ScheduleSpec"));
  const auto& o = v.as_object();
  for (std::string_view key : {"type", "at", "after_ms", "every_ms", "start_at", "expr"}) {
    if (doc->duplicates->repeated(o, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  }
  const auto* type = o.if_contains("type");
  if (!type) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(util::json::invalid_type(*type, "variant identifier"));
  const std::string_view t = type->as_string();
  if (t == "once") {
    auto at = read_i64(o, "at");
    if (!at) return std::unexpected(at.error());
    return SpecOnce{*at};
  }
  if (t == "delay") {
    auto after = read_i64(o, "after_ms");
    if (!after) return std::unexpected(after.error());
    return SpecDelay{*after};
  }
  if (t == "interval") {
    auto every = read_i64(o, "every_ms");
    if (!every) return std::unexpected(every.error());
    SpecInterval s{*every, std::nullopt};
    if (const auto* st = o.if_contains("start_at"); st && !st->is_null()) {
      auto start = read_i64(o, "start_at");
      if (!start) return std::unexpected(start.error());
      s.start_at = *start;
    }
    return s;
  }
  if (t == "cron") {
    const auto* expr = o.if_contains("expr");
    if (!expr) return std::unexpected(std::string("missing field `expr`"));
    if (!expr->is_string()) return std::unexpected(util::json::invalid_type(*expr, "a string"));
    return SpecCron{std::string(expr->as_string())};
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `once`, `delay`, `interval`, `cron`", t));
}

bj::object target_to_json(const ScheduleTarget& target) {
  return std::visit(
      Overloaded{
          [](const TargetSelf&) { return bj::object{{"kind", "self_agent"}}; },
          [](const TargetAgent& t) { return bj::object{{"kind", "agent"}, {"agent_id", t.agent_id}}; },
          [](const TargetConversation& t) {
            return bj::object{{"kind", "conversation"}, {"conversation_id", t.conversation_id}};
          },
      },
      target);
}

std::pair<std::string, std::optional<std::string>> target_to_row(const ScheduleTarget& target) {
  return std::visit(
      Overloaded{
          [](const TargetSelf&) {
            return std::pair<std::string, std::optional<std::string>>{"self", std::nullopt};
          },
          [](const TargetAgent& t) {
            return std::pair<std::string, std::optional<std::string>>{"agent", t.agent_id};
          },
          [](const TargetConversation& t) {
            return std::pair<std::string, std::optional<std::string>>{"conversation",
                                                                      t.conversation_id};
          },
      },
      target);
}

ScheduleTarget target_from_row(std::string_view kind, const std::optional<std::string>& value) {
  if (kind == "agent") return TargetAgent{value.value_or("")};
  if (kind == "conversation") return TargetConversation{value.value_or("")};
  return TargetSelf{};
}

std::string fmt_duration_zh(int64_t ms) {
  const int64_t m = ms < 0 ? 0 : ms;
  if (m < 60'000) return fmt::format("{} 秒", m / 1000);
  if (m < 3'600'000) return fmt::format("{} 分钟", m / 60'000);
  if (m < 86'400'000) return fmt::format("{} 小时", m / 3'600'000);
  return fmt::format("{} 天", m / 86'400'000);
}

std::string spec_label(const ScheduleSpec& spec) {
  return std::visit(Overloaded{
                        [](const SpecOnce&) { return std::string("定时一次"); },
                        [](const SpecDelay& s) { return fmt::format("{}后一次", fmt_duration_zh(s.after_ms)); },
                        [](const SpecInterval& s) { return fmt::format("每 {}", fmt_duration_zh(s.every_ms)); },
                        [](const SpecCron& s) { return fmt::format("cron {}", s.expr); },
                    },
                    spec);
}

std::expected<dispatch::DispatchPriority, std::string> decode_priority(
    const std::optional<std::string>& text) {
  if (!text || text->empty()) return dispatch::DispatchPriority::Now;
  if (auto p = dispatch::parse_priority(*text)) return *p;
  return std::unexpected(fmt::format("unknown priority: {}", *text));
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t next_fire_of(const ScheduleSpec& spec, int64_t now) {
  return std::visit(Overloaded{
                        [](const SpecOnce& s) { return s.at; },
                        [now](const SpecDelay& s) { return saturating_add(now, s.after_ms); },
                        [now](const SpecInterval& s) {
                          if (s.start_at && now < *s.start_at) return *s.start_at;
                          return saturating_add(now, s.every_ms);
                        },
                        [now](const SpecCron& s) {
                          return cron_next_after_local(s.expr, now).value_or(now);
                        },
                    },
                    spec);
}

void upsert(db::Connection& conn, const AgentSchedule& s) {
  const std::string payload = util::json::dump(s.payload);
  const std::string spec = spec_to_text(s.spec);
  const auto [kind, value] = target_to_row(s.target);
  conn.execute(
      "INSERT INTO agent_schedules (id, owner_agent_id, target_kind, target_value, task_kind, "
      "payload, spec, dedup_key, next_fire_at, created_at, priority, enabled, max_runs, run_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT(owner_agent_id, dedup_key) WHERE dedup_key IS NOT NULL DO UPDATE SET "
      "id = excluded.id, target_kind = excluded.target_kind, target_value = excluded.target_value, "
      "task_kind = excluded.task_kind, payload = excluded.payload, spec = excluded.spec, "
      "next_fire_at = excluded.next_fire_at, created_at = excluded.created_at, "
      "priority = excluded.priority, enabled = excluded.enabled, max_runs = excluded.max_runs, "
      "run_count = excluded.run_count",
      s.id, s.owner_agent_id, kind, value, s.task_kind, payload, spec, s.dedup_key, s.next_fire_at,
      s.created_at, std::string(dispatch::json_text(s.priority)), s.enabled, s.max_runs,
      s.run_count);
}

int64_t update_spec(db::Connection& conn, std::string_view id, const ScheduleSpec& spec,
                    int64_t next_fire_at) {
  return conn.execute("UPDATE agent_schedules SET spec = ?1, next_fire_at = ?2 WHERE id = ?3",
                      spec_to_text(spec), next_fire_at, id);
}

namespace {

std::expected<AgentSchedule, std::string> row_to_schedule(const db::Statement& st) {
  AgentSchedule s;
  s.id = st.column_text(0);
  s.owner_agent_id = st.column_text(1);
  s.target = target_from_row(st.column_text(2), st.column_opt_text(3));
  s.task_kind = st.column_text(4);
  // The payload is this store's own compact text; text that does not parse reads as null.
  boost::system::error_code ec;
  auto payload = bj::parse(st.column_text(5), ec);
  if (!ec) s.payload = std::move(payload);
  auto spec = spec_from_text(st.column_text(6));
  if (!spec) return std::unexpected(fmt::format("column 6 (spec): {}", spec.error()));
  s.spec = std::move(*spec);
  s.dedup_key = st.column_opt_text(7);
  s.next_fire_at = st.column_int64(8);
  s.created_at = st.column_int64(9);
  auto priority = decode_priority(st.column_opt_text(10));
  if (!priority) return std::unexpected(fmt::format("column 10 (priority): {}", priority.error()));
  s.priority = *priority;
  s.enabled = st.column_int64(11) != 0;
  s.max_runs = st.column_opt_int64(12);
  s.run_count = st.column_opt_int64(13).value_or(0);
  return s;
}

RowsRead read_rows(db::Statement& st) {
  RowsRead out;
  while (st.step()) {
    auto row = row_to_schedule(st);
    if (row) {
      out.rows.push_back(std::move(*row));
      continue;
    }
    BadRow bad{st.column_text(0), row.error()};
    log()->warn("agent_schedules: unreadable row skipped schedule_id={} error={}", bad.id, bad.error);
    out.skipped.push_back(std::move(bad));
  }
  return out;
}

}  // namespace

RowsRead load_pending(db::Connection& conn) {
  auto st = conn.prepare_cached(
      fmt::format("SELECT {} FROM agent_schedules ORDER BY next_fire_at ASC", kColumns));
  return read_rows(st);
}

RowsRead list_by_owner(db::Connection& conn, std::string_view owner) {
  auto st = conn.prepare_cached(fmt::format(
      "SELECT {} FROM agent_schedules WHERE owner_agent_id = ?1 ORDER BY next_fire_at ASC",
      kColumns));
  st.bind_all(owner);
  return read_rows(st);
}

RowsRead load_due(db::Connection& conn, int64_t now) {
  auto st = conn.prepare_cached(fmt::format(
      "SELECT {} FROM agent_schedules WHERE next_fire_at <= ?1 AND enabled != 0 ORDER BY next_fire_at ASC",
      kColumns));
  st.bind_all(now);
  return read_rows(st);
}

std::expected<std::optional<AgentSchedule>, std::string> get_by_id(db::Connection& conn,
                                                                  std::string_view id) {
  auto st = conn.prepare_cached(fmt::format("SELECT {} FROM agent_schedules WHERE id = ?1", kColumns));
  st.bind_all(id);
  if (!st.step()) return std::optional<AgentSchedule>();
  auto row = row_to_schedule(st);
  if (!row) return std::unexpected(row.error());
  return std::optional<AgentSchedule>(std::move(*row));
}

int64_t delete_by_id(db::Connection& conn, std::string_view id) {
  return conn.execute("DELETE FROM agent_schedules WHERE id = ?1", id);
}

int64_t delete_by_dedup(db::Connection& conn, std::string_view owner, std::string_view dedup_key) {
  return conn.execute("DELETE FROM agent_schedules WHERE owner_agent_id = ?1 AND dedup_key = ?2",
                      owner, dedup_key);
}

int64_t set_enabled(db::Connection& conn, std::string_view id, bool enabled) {
  return conn.execute("UPDATE agent_schedules SET enabled = ?1 WHERE id = ?2", enabled, id);
}

int64_t set_next_fire(db::Connection& conn, std::string_view id, int64_t next_fire_at) {
  return conn.execute("UPDATE agent_schedules SET next_fire_at = ?1 WHERE id = ?2", next_fire_at, id);
}

int64_t add_run(db::Connection& conn, std::string_view id) {
  return conn.execute("UPDATE agent_schedules SET run_count = run_count + 1 WHERE id = ?1", id);
}

int64_t record_fire(db::Connection& conn, std::string_view id, int64_t next_fire_at) {
  return conn.execute(
      "UPDATE agent_schedules SET run_count = run_count + 1, next_fire_at = ?1 WHERE id = ?2",
      next_fire_at, id);
}

}  // namespace nolva::schedule
