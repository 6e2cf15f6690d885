#include "dispatch/events.hpp"

#include "util/json.hpp"

namespace nolva::dispatch::events {

namespace bj = boost::json;

namespace {

constexpr std::string_view kSelect =
    "SELECT id, dispatch_id, trace_id, causation_id, ts_ms, state, agent_id, domain, lane, "
    "task_kind, detail FROM dispatch_events ";

DispatchEvent read_event(const db::Statement& st) {
  DispatchEvent e;
  e.id = st.column_int64(0);
  e.dispatch_id = st.column_text(1);
  e.trace_id = st.column_text(2);
  e.causation_id = st.column_opt_text(3);
  e.ts_ms = st.column_int64(4);
  e.state = st.column_text(5);
  e.agent_id = st.column_opt_text(6);
  e.domain = st.column_opt_text(7);
  e.lane = st.column_opt_text(8);
  e.task_kind = st.column_opt_text(9);
  // Text that is not JSON reads as no detail rather than failing the listing.
  if (auto text = st.column_opt_text(10)) {
    if (auto doc = util::json::parse(*text)) e.detail = std::move(doc->value);
  }
  return e;
}

template <class... A>
std::vector<DispatchEvent> query(db::Connection& conn, std::string_view tail, const A&... args) {
  auto st = conn.prepare_cached(std::string(kSelect) + std::string(tail));
  st.bind_all(args...);
  std::vector<DispatchEvent> out;
  while (st.step()) out.push_back(read_event(st));
  return out;
}

}  // namespace

bj::object to_json(const DispatchEvent& e, bool id_null) {
  bj::object o;
  o["id"] = id_null ? bj::value(nullptr) : bj::value(e.id);
  o["dispatch_id"] = e.dispatch_id;
  o["trace_id"] = e.trace_id;
  if (e.causation_id) o["causation_id"] = *e.causation_id;
  o["ts_ms"] = e.ts_ms;
  o["state"] = e.state;
  if (e.agent_id) o["agent_id"] = *e.agent_id;
  if (e.domain) o["domain"] = *e.domain;
  if (e.lane) o["lane"] = *e.lane;
  if (e.task_kind) o["task_kind"] = *e.task_kind;
  if (e.detail) o["detail"] = *e.detail;
  return o;
}

int64_t append(db::Connection& conn, const DispatchEvent& e) {
  std::optional<std::string> detail;
  if (e.detail) detail = util::json::dump(*e.detail);
  conn.execute(
      "INSERT INTO dispatch_events (dispatch_id, trace_id, causation_id, ts_ms, state, agent_id, "
      "domain, lane, task_kind, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      e.dispatch_id, e.trace_id, e.causation_id, e.ts_ms, e.state, e.agent_id, e.domain, e.lane,
      e.task_kind, detail);
  return conn.last_insert_rowid();
}

std::vector<DispatchEvent> list_by_task(db::Connection& conn, std::string_view dispatch_id) {
  return query(conn, "WHERE dispatch_id = ?1 ORDER BY ts_ms ASC, id ASC", dispatch_id);
}

std::vector<DispatchEvent> list_by_trace(db::Connection& conn, std::string_view trace_id) {
  return query(conn, "WHERE trace_id = ?1 ORDER BY ts_ms ASC, id ASC", trace_id);
}

std::vector<DispatchEvent> recent(db::Connection& conn, int64_t limit) {
  return query(conn, "ORDER BY ts_ms DESC, id DESC LIMIT ?1", limit);
}

std::vector<DispatchEvent> list_in_flight(db::Connection& conn, int64_t limit) {
  return query(conn,
               "WHERE id IN (SELECT MAX(id) FROM dispatch_events GROUP BY dispatch_id) "
               "AND state IN ('created', 'routed', 'queued', 'running', 'retrying') "
               "ORDER BY ts_ms DESC LIMIT ?1",
               limit);
}

std::vector<DispatchEvent> list_latest_per_task_by_agents(db::Connection& conn,
                                                          const std::vector<std::string>& agent_ids,
                                                          int64_t per_agent) {
  if (agent_ids.empty()) return {};
  // One placeholder per id; the ids and the limit are bound, never spliced in.
  std::string marks;
  for (std::size_t i = 0; i < agent_ids.size(); ++i) marks += i ? ",?" : "?";
  const std::string sql =
      "WITH per_task_max AS (SELECT MAX(id) AS id FROM dispatch_events WHERE agent_id IN (" +
      marks +
      ") GROUP BY dispatch_id), ranked AS (SELECT e.*, ROW_NUMBER() OVER (PARTITION BY "
      "e.agent_id ORDER BY e.ts_ms DESC, e.id DESC) AS agent_rn FROM dispatch_events e JOIN "
      "per_task_max m ON e.id = m.id) SELECT id, dispatch_id, trace_id, causation_id, ts_ms, "
      "state, agent_id, domain, lane, task_kind, detail FROM ranked WHERE agent_rn <= ? "
      "ORDER BY ts_ms DESC, id DESC";
  auto st = conn.prepare(sql);
  int i = 0;
  for (const auto& id : agent_ids) st.bind(++i, id);
  st.bind(++i, per_agent);
  std::vector<DispatchEvent> out;
  while (st.step()) out.push_back(read_event(st));
  return out;
}

int64_t delete_older_than(db::Connection& conn, int64_t cutoff_ms) {
  return conn.execute("DELETE FROM dispatch_events WHERE ts_ms < ?1", cutoff_ms);
}

}  // namespace nolva::dispatch::events
