#include "db/call_log.hpp"

#include "util/time.hpp"

namespace nolva::db::agent_call_log {

AgentCallRecord AgentCallRecord::new_llm() {
  AgentCallRecord r;
  r.created_at_ms = util::now_ms();
  r.kind = kLlm;
  return r;
}

AgentCallRecord AgentCallRecord::new_tool() {
  AgentCallRecord r;
  r.created_at_ms = util::now_ms();
  r.kind = kTool;
  return r;
}

void insert_many(Connection& conn, std::span<const AgentCallRecord> records) {
  if (records.empty()) return;
  Transaction tx(conn, TxMode::Deferred);
  auto st = conn.prepare_cached(
      "INSERT INTO agent_call_log (created_at_ms, kind, caller_kind, duration_ms, status, "
      "agent_id, dispatch_id, origin_conversation_id, error, model, via, role, stream, "
      "input_tokens, output_tokens, sum_tokens, tool_name, sub_op, error_kind, input_size, "
      "output_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, ?17, ?18, ?19, ?20, ?21)");
  for (const auto& r : records) {
    st.bind_all(r.created_at_ms, r.kind, r.caller_kind, r.duration_ms, r.status, r.agent_id,
                r.dispatch_id, r.origin_conversation_id, r.error, r.model, r.via, r.role, r.stream,
                r.input_tokens, r.output_tokens, r.sum_tokens, r.tool_name, r.sub_op, r.error_kind,
                r.input_size, r.output_size);
    st.run();
    st.reset();
  }
  tx.commit();
}

namespace {

constexpr std::string_view kTotals =
    "SELECT "
    "COUNT(CASE WHEN kind = 'llm' THEN 1 END), "
    "COUNT(CASE WHEN kind = 'llm' AND status = 'completed' THEN 1 END), "
    "COALESCE(SUM(CASE WHEN kind = 'llm' AND status = 'completed' THEN input_tokens END), 0), "
    "COALESCE(SUM(CASE WHEN kind = 'llm' AND status = 'completed' THEN output_tokens END), 0), "
    "COALESCE(SUM(CASE WHEN kind = 'llm' AND status = 'completed' THEN sum_tokens END), 0), "
    "COUNT(CASE WHEN kind = 'tool' THEN 1 END), "
    "COUNT(CASE WHEN kind = 'tool' AND status = 'completed' THEN 1 END), "
    "COUNT(CASE WHEN kind = 'tool' AND status IN ('failed', 'panicked') THEN 1 END), "
    "COALESCE(SUM(duration_ms), 0) "
    "FROM agent_call_log ";

template <class Arg>
OverallSummary totals(Connection& conn, std::string_view where, const Arg& arg) {
  auto st = conn.prepare(std::string(kTotals) + std::string(where));
  st.bind_all(arg);
  OverallSummary s;
  if (st.step()) {
    s = {st.column_int64(0), st.column_int64(1), st.column_int64(2),
         st.column_int64(3), st.column_int64(4), st.column_int64(5),
         st.column_int64(6), st.column_int64(7), st.column_int64(8)};
  }
  return s;
}

}  // namespace

OverallSummary overall_summary(Connection& conn, int64_t since_ms) {
  return totals(conn, "WHERE created_at_ms >= ?1", since_ms);
}

OverallSummary summary_for_dispatch(Connection& conn, std::string_view dispatch_id) {
  return totals(conn, "WHERE dispatch_id = ?1", dispatch_id);
}

namespace {

constexpr std::string_view kCompletedTokens =
    "COALESCE(SUM(CASE WHEN kind = 'llm' AND status = 'completed' THEN sum_tokens END), 0)";

template <class Row, class Read>
std::vector<Row> rows_of(Connection& conn, const std::string& sql, int64_t since_ms, Read read) {
  auto st = conn.prepare(sql);
  st.bind_all(since_ms);
  std::vector<Row> out;
  while (st.step()) out.push_back(read(st));
  return out;
}

}  // namespace

std::vector<DailyPoint> daily_trend(Connection& conn, int64_t since_ms) {
  return rows_of<DailyPoint>(
      conn,
      "SELECT strftime('%Y-%m-%d', created_at_ms / 1000, 'unixepoch') AS day, "
      "COUNT(CASE WHEN kind = 'llm' THEN 1 END), " +
          std::string(kCompletedTokens) +
          ", COUNT(CASE WHEN kind = 'tool' THEN 1 END) FROM agent_call_log "
          "WHERE created_at_ms >= ?1 GROUP BY day ORDER BY day ASC",
      since_ms, [](Statement& st) {
        return DailyPoint{st.column_text(0), st.column_int64(1), st.column_int64(2),
                          st.column_int64(3)};
      });
}

std::vector<ToolSummary> summary_by_tool(Connection& conn, int64_t since_ms) {
  return rows_of<ToolSummary>(
      conn,
      "SELECT tool_name, COUNT(*), COUNT(CASE WHEN status = 'completed' THEN 1 END), "
      "COUNT(CASE WHEN status IN ('failed', 'panicked') THEN 1 END), "
      "COALESCE(SUM(duration_ms), 0), CAST(COALESCE(AVG(duration_ms), 0) AS INTEGER) "
      "FROM agent_call_log WHERE kind = 'tool' AND created_at_ms >= ?1 "
      "GROUP BY tool_name ORDER BY COUNT(*) DESC",
      since_ms, [](Statement& st) {
        return ToolSummary{st.column_opt_text(0), st.column_int64(1), st.column_int64(2),
                           st.column_int64(3),    st.column_int64(4), st.column_int64(5)};
      });
}

std::vector<AgentSummary> summary_by_agent(Connection& conn, int64_t since_ms) {
  return rows_of<AgentSummary>(conn,
                               "SELECT agent_id, COUNT(CASE WHEN kind = 'llm' THEN 1 END), "
                               "COUNT(CASE WHEN kind = 'tool' THEN 1 END), " +
                                   std::string(kCompletedTokens) +
                                   " AS tokens FROM agent_call_log WHERE created_at_ms >= ?1 "
                                   "GROUP BY agent_id ORDER BY tokens DESC",
                               since_ms, [](Statement& st) {
                                 return AgentSummary{st.column_opt_text(0), st.column_int64(1),
                                                     st.column_int64(2), st.column_int64(3)};
                               });
}

std::vector<ModelSummary> summary_by_model(Connection& conn, int64_t since_ms) {
  return rows_of<ModelSummary>(
      conn,
      "SELECT model, via, role, COUNT(*), COALESCE(SUM(input_tokens), 0), "
      "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(sum_tokens), 0) AS tokens "
      "FROM agent_call_log WHERE kind = 'llm' AND status = 'completed' AND created_at_ms >= ?1 "
      "GROUP BY model, via, role HAVING tokens > 0 ORDER BY tokens DESC",
      since_ms, [](Statement& st) {
        return ModelSummary{st.column_opt_text(0), st.column_opt_text(1), st.column_opt_text(2),
                            st.column_int64(3),    st.column_int64(4),    st.column_int64(5),
                            st.column_int64(6)};
      });
}

std::vector<CallerSummary> summary_by_caller(Connection& conn, int64_t since_ms) {
  return rows_of<CallerSummary>(
      conn,
      "SELECT caller_kind, COUNT(CASE WHEN kind = 'llm' THEN 1 END), "
      "COUNT(CASE WHEN kind = 'tool' THEN 1 END), " +
          std::string(kCompletedTokens) +
          " AS tokens, COUNT(CASE WHEN status IN ('failed', 'panicked') THEN 1 END) "
          "FROM agent_call_log WHERE created_at_ms >= ?1 GROUP BY caller_kind "
          "ORDER BY tokens DESC",
      since_ms, [](Statement& st) {
        return CallerSummary{st.column_text(0), st.column_int64(1), st.column_int64(2),
                             st.column_int64(3), st.column_int64(4)};
      });
}

int64_t conversation_tokens(Connection& conn, std::string_view conversation_id) {
  return conn
      .query_scalar<int64_t>(
          "SELECT COALESCE(SUM(input_tokens + output_tokens), 0) FROM agent_call_log "
          "WHERE kind = 'llm' AND origin_conversation_id = ?1",
          conversation_id)
      .value_or(0);
}

}  // namespace nolva::db::agent_call_log
