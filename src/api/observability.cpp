#include "api/observability.hpp"

#include <charconv>

#include "runtime/blocking.hpp"
#include "util/time.hpp"

namespace nolva::api::observability {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kDefaultWindowMs = 2'592'000'000;
constexpr std::uint64_t kDefaultLimit = 20;

struct StatsQuery {
  std::optional<std::int64_t> since_ms;
  std::optional<std::uint64_t> limit;
};

template <class T>
std::expected<T, std::string> parse_integer(std::string_view key, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(std::string(key) + ": invalid digit found in string");
  }
  return value;
}

std::expected<StatsQuery, std::string> read_query(const net::ServerRequest& request) {
  StatsQuery q;
  for (const auto& [key, value] : request.query) {
    if (key == "since_ms") {
      if (q.since_ms) return std::unexpected(std::string("duplicate field `since_ms`"));
      auto v = parse_integer<std::int64_t>(key, value);
      if (!v) return std::unexpected(v.error());
      q.since_ms = *v;
    } else if (key == "limit") {
      if (q.limit) return std::unexpected(std::string("duplicate field `limit`"));
      auto v = parse_integer<std::uint64_t>(key, value);
      if (!v) return std::unexpected(v.error());
      q.limit = *v;
    }
  }
  return q;
}

using Row = std::function<bj::object(db::Statement&)>;

// Runs one summary query; its rows become objects. A failure names the query.
bj::array run_summary(db::Connection& conn, std::string_view name, std::string_view sql,
                      std::int64_t since, const Row& row) {
  try {
    auto st = conn.prepare(sql);
    st.bind(1, since);
    bj::array out;
    while (st.step()) out.push_back(row(st));
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(name) + " failed: " + e.what());
  }
}

bj::value opt_text(db::Statement& st, int col) {
  auto v = st.column_opt_text(col);
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::object collect(db::Connection& conn, std::int64_t since, std::uint64_t limit) {
  bj::object out;
  out.emplace("since_ms", since);
  auto overall = run_summary(
      conn, "overall_summary",
      "SELECT COUNT(CASE WHEN kind='llm' THEN 1 END),"
      " COUNT(CASE WHEN kind='llm' AND status='completed' THEN 1 END),"
      " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN input_tokens END),0),"
      " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN output_tokens END),0),"
      " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN sum_tokens END),0),"
      " COUNT(CASE WHEN kind='tool' THEN 1 END),"
      " COUNT(CASE WHEN kind='tool' AND status='completed' THEN 1 END),"
      " COUNT(CASE WHEN kind='tool' AND status IN ('failed','panicked') THEN 1 END),"
      " COALESCE(SUM(duration_ms),0)"
      " FROM agent_call_log WHERE created_at_ms >= ?1",
      since, [](db::Statement& st) {
        return bj::object{
            {"llm_calls", st.column_int64(0)},        {"llm_calls_completed", st.column_int64(1)},
            {"llm_input_tokens", st.column_int64(2)}, {"llm_output_tokens", st.column_int64(3)},
            {"llm_sum_tokens", st.column_int64(4)},   {"tool_calls", st.column_int64(5)},
            {"tool_completed", st.column_int64(6)},   {"tool_failed", st.column_int64(7)},
            {"total_duration_ms", st.column_int64(8)}};
      });
  out.emplace("overall", overall.empty() ? bj::value(bj::object{}) : overall[0]);
  out.emplace(
      "by_caller",
      run_summary(
          conn, "summary_by_caller",
          "SELECT COALESCE(caller_kind,'unknown'), COUNT(CASE WHEN kind='llm' THEN 1 END),"
          " COUNT(CASE WHEN kind='tool' THEN 1 END),"
          " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN sum_tokens END),0) AS t,"
          " COUNT(CASE WHEN status IN ('failed','panicked') THEN 1 END)"
          " FROM agent_call_log WHERE created_at_ms >= ?1 GROUP BY 1 ORDER BY t DESC",
          since, [](db::Statement& st) {
            return bj::object{{"caller_kind", st.column_text(0)},
                              {"llm_calls", st.column_int64(1)},
                              {"tool_calls", st.column_int64(2)},
                              {"llm_tokens", st.column_int64(3)},
                              {"failed_calls", st.column_int64(4)}};
          }));
  auto cut = [limit](bj::array a) {
    if (a.size() > limit) a.resize(limit);
    return a;
  };
  out.emplace(
      "by_model",
      cut(run_summary(
          conn, "summary_by_model",
          "SELECT model, via, role, COUNT(*), COALESCE(SUM(input_tokens),0),"
          " COALESCE(SUM(output_tokens),0), COALESCE(SUM(sum_tokens),0) AS t"
          " FROM agent_call_log WHERE created_at_ms >= ?1 AND kind='llm' AND status='completed'"
          " GROUP BY model, via, role HAVING t > 0 ORDER BY t DESC",
          since, [](db::Statement& st) {
            return bj::object{{"model", opt_text(st, 0)},
                              {"via", opt_text(st, 1)},
                              {"role", opt_text(st, 2)},
                              {"calls", st.column_int64(3)},
                              {"input_tokens", st.column_int64(4)},
                              {"output_tokens", st.column_int64(5)},
                              {"sum_tokens", st.column_int64(6)}};
          })));
  out.emplace(
      "by_agent",
      cut(run_summary(
          conn, "summary_by_agent",
          "SELECT agent_id, COUNT(CASE WHEN kind='llm' THEN 1 END),"
          " COUNT(CASE WHEN kind='tool' THEN 1 END),"
          " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN sum_tokens END),0) AS t"
          " FROM agent_call_log WHERE created_at_ms >= ?1 GROUP BY agent_id ORDER BY t DESC",
          since, [](db::Statement& st) {
            return bj::object{{"agent_id", opt_text(st, 0)},
                              {"llm_calls", st.column_int64(1)},
                              {"tool_calls", st.column_int64(2)},
                              {"llm_tokens", st.column_int64(3)}};
          })));
  out.emplace("by_tool",
              cut(run_summary(
                  conn, "summary_by_tool",
                  "SELECT tool_name, COUNT(*) AS c, COUNT(CASE WHEN status='completed' THEN 1 END),"
                  " COUNT(CASE WHEN status IN ('failed','panicked') THEN 1 END),"
                  " COALESCE(SUM(duration_ms),0), COALESCE(SUM(duration_ms),0) / COUNT(*)"
                  " FROM agent_call_log WHERE created_at_ms >= ?1 AND kind='tool'"
                  " GROUP BY tool_name ORDER BY c DESC",
                  since, [](db::Statement& st) {
                    return bj::object{{"tool_name", opt_text(st, 0)},
                                      {"calls", st.column_int64(1)},
                                      {"completed", st.column_int64(2)},
                                      {"failed", st.column_int64(3)},
                                      {"total_duration_ms", st.column_int64(4)},
                                      {"avg_duration_ms", st.column_int64(5)}};
                  })));
  out.emplace(
      "daily",
      run_summary(
          conn, "daily_trend",
          "SELECT strftime('%Y-%m-%d', created_at_ms/1000, 'unixepoch') AS d,"
          " COUNT(CASE WHEN kind='llm' THEN 1 END),"
          " COALESCE(SUM(CASE WHEN kind='llm' AND status='completed' THEN sum_tokens END),0),"
          " COUNT(CASE WHEN kind='tool' THEN 1 END)"
          " FROM agent_call_log WHERE created_at_ms >= ?1 GROUP BY d ORDER BY d ASC",
          since, [](db::Statement& st) {
            return bj::object{{"day", st.column_text(0)},
                              {"llm_calls", st.column_int64(1)},
                              {"llm_tokens", st.column_int64(2)},
                              {"tool_calls", st.column_int64(3)}};
          }));
  return out;
}

}  // namespace

boost::asio::awaitable<Reply> stats(Call& call) {
  auto query = read_query(call.request());
  if (!query) co_return text_reply(400, "Failed to deserialize query string: " + query.error());
  const std::int64_t since = query->since_ms.value_or(util::now_ms() - kDefaultWindowMs);
  const std::uint64_t limit = query->limit.value_or(kDefaultLimit);
  const auto account = call.state.require_account();
  std::optional<std::string> failure;
  auto answer = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    try {
      return collect(*conn, since, limit);
    } catch (const std::runtime_error& e) {
      failure = e.what();
      return bj::object{};
    }
  });
  // A failed summary query is a server failure, not a successful statistics answer.
  if (failure) co_return text_reply(500, *failure);
  co_return json_reply(answer);
}

}  // namespace nolva::api::observability
