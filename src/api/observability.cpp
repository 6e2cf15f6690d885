#include "api/observability.hpp"

#include <charconv>

#include "db/call_log.hpp"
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

namespace log = db::agent_call_log;

bj::value opt_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// Runs one summary query; a failure names it and ends the request.
template <class F>
auto run_summary(std::string_view name, F query) {
  try {
    return query();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(name) + " failed: " + e.what());
  }
}

template <class T, class F>
bj::array to_array(const std::vector<T>& rows, std::size_t limit, F row) {
  bj::array out;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(row(rows[i]));
  return out;
}

bj::object collect(db::Connection& conn, std::int64_t since, std::uint64_t limit) {
  constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
  const std::size_t cut = static_cast<std::size_t>(limit);
  const auto o = run_summary("overall_summary", [&] { return log::overall_summary(conn, since); });
  const auto callers =
      run_summary("summary_by_caller", [&] { return log::summary_by_caller(conn, since); });
  const auto models =
      run_summary("summary_by_model", [&] { return log::summary_by_model(conn, since); });
  const auto agents =
      run_summary("summary_by_agent", [&] { return log::summary_by_agent(conn, since); });
  const auto tools =
      run_summary("summary_by_tool", [&] { return log::summary_by_tool(conn, since); });
  const auto days = run_summary("daily_trend", [&] { return log::daily_trend(conn, since); });
  bj::object out;
  out.emplace("since_ms", since);
  out.emplace("overall", bj::object{{"llm_calls", o.llm_calls},
                                    {"llm_calls_completed", o.llm_calls_completed},
                                    {"llm_input_tokens", o.llm_input_tokens},
                                    {"llm_output_tokens", o.llm_output_tokens},
                                    {"llm_sum_tokens", o.llm_sum_tokens},
                                    {"tool_calls", o.tool_calls},
                                    {"tool_completed", o.tool_completed},
                                    {"tool_failed", o.tool_failed},
                                    {"total_duration_ms", o.total_duration_ms}});
  out.emplace("by_caller", to_array(callers, kWhole, [](const log::CallerSummary& c) {
                return bj::object{{"caller_kind", c.caller_kind},
                                  {"llm_calls", c.llm_calls},
                                  {"tool_calls", c.tool_calls},
                                  {"llm_tokens", c.llm_tokens},
                                  {"failed_calls", c.failed_calls}};
              }));
  out.emplace("by_model", to_array(models, cut, [](const log::ModelSummary& m) {
                return bj::object{
                    {"model", opt_text(m.model)},     {"via", opt_text(m.via)},
                    {"role", opt_text(m.role)},       {"calls", m.calls},
                    {"input_tokens", m.input_tokens}, {"output_tokens", m.output_tokens},
                    {"sum_tokens", m.sum_tokens}};
              }));
  out.emplace("by_agent", to_array(agents, cut, [](const log::AgentSummary& a) {
                return bj::object{{"agent_id", opt_text(a.agent_id)},
                                  {"llm_calls", a.llm_calls},
                                  {"tool_calls", a.tool_calls},
                                  {"llm_tokens", a.llm_tokens}};
              }));
  out.emplace("by_tool", to_array(tools, cut, [](const log::ToolSummary& t) {
                return bj::object{{"tool_name", opt_text(t.tool_name)},
                                  {"calls", t.calls},
                                  {"completed", t.completed},
                                  {"failed", t.failed},
                                  {"total_duration_ms", t.total_duration_ms},
                                  {"avg_duration_ms", t.avg_duration_ms}};
              }));
  out.emplace("daily", to_array(days, kWhole, [](const log::DailyPoint& d) {
                return bj::object{{"day", d.day},
                                  {"llm_calls", d.llm_calls},
                                  {"llm_tokens", d.llm_tokens},
                                  {"tool_calls", d.tool_calls}};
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
