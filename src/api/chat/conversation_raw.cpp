#include "api/chat/conversation_raw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <map>

#include "db/conversations.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace nolva::api::conversation_raw {

namespace bj = boost::json;

namespace {

bj::value opt_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

void require_signed_in(const ApiState& state) {
  if (!state.auth_view().signed_in) throw AppError::unauthorized("not authenticated");
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

template <class F>
void for_rows(db::Connection& conn, const std::string& sql, const std::vector<std::string>& ids,
              F on_row) {
  auto st = conn.prepare(sql);
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  while (st.step()) on_row(st);
}

boost::asio::awaitable<Reply> raw_messages(Call& call) {
  std::optional<std::int64_t> limit_q;
  for (const auto& [k, v] : call.request().query) {
    if (k != "limit") continue;
    std::int64_t n = 0;
    auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (limit_q || v.empty() || err != std::errc() || p != v.data() + v.size())
      co_return text_reply(400, "Failed to deserialize query string: limit");
    limit_q = n;
  }
  require_signed_in(call.state);
  const std::string id(call.param("id").value_or(""));
  const std::int64_t limit = limit_q ? std::clamp<std::int64_t>(*limit_q, 1, 2000) : 500;
  auto op = runtime::blocking([&]() -> bj::value {
    const auto pool = call.state.require_account().dbs.business;
    bj::array messages;
    for (const auto& m : db::conversations::load_active_messages_window(
             pool, id, std::nullopt, static_cast<std::uint64_t>(limit))) {
      messages.push_back(
          bj::object{{"conversation_id", m.conversation_id},
                     {"seq", m.seq},
                     {"kind", m.kind},
                     {"role", opt_text(m.role)},
                     {"author_agent_id", opt_text(m.author_agent_id)},
                     {"content", opt_text(m.content)},
                     {"tool_use_json", opt_text(m.tool_use_json)},
                     {"tool_result_json", opt_text(m.tool_result_json)},
                     {"parent_seq", m.parent_seq ? bj::value(*m.parent_seq) : nullptr},
                     {"reasoning_content", opt_text(m.reasoning_content)},
                     {"dispatch_id", opt_text(m.dispatch_id)},
                     {"created_at", m.created_at}});
    }
    bj::array events;
    {
      auto conn = pool.get();
      auto st = conn->prepare(
          "SELECT id, agent_id, dispatch_id, event_type, payload_json, created_at FROM ("
          "SELECT * FROM agent_runtime_events WHERE conversation_id = ?1 "
          "ORDER BY created_at DESC, id DESC LIMIT ?2) ORDER BY created_at ASC, id ASC");
      st.bind_all(id, limit);
      while (st.step()) {
        boost::system::error_code ec;
        auto payload = bj::parse(st.column_text(4), ec);
        events.push_back(bj::object{{"id", st.column_int64(0)},
                                    {"agent_id", st.column_text(1)},
                                    {"dispatch_id", opt_text(st.column_opt_text(2))},
                                    {"event_type", st.column_text(3)},
                                    {"payload", ec ? bj::value(nullptr) : std::move(payload)},
                                    {"created_at", st.column_int64(5)}});
      }
    }
    const auto count = messages.size();
    return bj::object{{"conversation_id", id},
                      {"messages", std::move(messages)},
                      {"runtime_events", std::move(events)},
                      {"count", count}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> list_by_agent(Call& call) {
  require_signed_in(call.state);
  const std::string agent(call.param("agent_id").value_or(""));
  auto op = runtime::blocking([&]() -> bj::value {
    auto conn = call.state.require_account().dbs.business.get();
    bj::array out;
    try {
      auto st = conn->prepare(
          "SELECT conversation_id, kind_id, title, status, last_seq,\n                "
          "created_at, updated_at\n         FROM conversations\n         WHERE primary_agent_id "
          "= ?1\n         ORDER BY updated_at DESC\n         LIMIT 100");
      st.bind(1, agent);
      while (true) {
        try {
          if (!st.step()) break;
        } catch (const std::exception&) {
          break;  // the rows before the failing step are answered
        }
        try {
          out.push_back(bj::object{{"conversation_id", st.column_text(0)},
                                   {"kind_id", st.column_text(1)},
                                   {"title", opt_text(st.column_opt_text(2))},
                                   {"status", st.column_text(3)},
                                   {"last_seq", st.column_int64(4)},
                                   {"created_at", st.column_int64(5)},
                                   {"updated_at", st.column_int64(6)}});
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
    const auto count = out.size();
    return bj::object{{"agent_id", agent}, {"conversations", std::move(out)}, {"count", count}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> runtime_summary(Call& call) {
  std::optional<std::string> raw;
  for (const auto& [k, v] : call.request().query) {
    if (k != "agent_ids") continue;
    if (raw)
      co_return text_reply(400, "Failed to deserialize query string: duplicate field `agent_ids`");
    raw = v;
  }
  require_signed_in(call.state);
  const auto ids = split_agent_ids(raw.value_or(""));
  if (ids.empty()) co_return json_reply(bj::object{{"summaries", bj::array()}});
  auto op = runtime::blocking([&]() -> bj::value {
    auto conn = call.state.require_account().dbs.business.get();
    std::vector<AgentRuntimeSummary> summaries;
    try {
      summaries = compute_runtime_summaries(*conn, ids);
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
    bj::array out;
    for (const auto& s : summaries)
      out.push_back(
          bj::object{{"agentId", s.agent_id},
                     {"totalTurns", s.total_turns},
                     {"lastEventAt", s.last_event_at ? bj::value(*s.last_event_at) : nullptr},
                     {"conversationCount", s.conversation_count},
                     {"totalTokens", s.total_tokens}});
    return bj::object{{"summaries", std::move(out)}};
  });
  co_return json_reply(co_await std::move(op));
}

}  // namespace

std::vector<std::string> split_agent_ids(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(start, end - start);
    if (const auto id = util::trim_chars(piece, " \t\r\n"); !id.empty()) ids.emplace_back(id);
    start = end + 1;
  }
  return ids;
}

std::vector<AgentRuntimeSummary> compute_runtime_summaries(db::Connection& conn,
                                                           const std::vector<std::string>& ids) {
  const auto ph = placeholders(ids.size());
  std::map<std::string, std::int64_t> turns, last, convs, tokens;
  for_rows(conn,
           fmt::format("SELECT agent_id,\n                MAX(CAST(json_extract(payload_json, "
                       "'$.turn') AS INTEGER))\n         FROM agent_runtime_events\n         WHERE "
                       "event_type = 'turn_progress'\n           AND agent_id IN ({})\n         "
                       "GROUP BY agent_id, conversation_id, dispatch_id",
                       ph),
           ids, [&](db::Statement& st) {
             const auto max = st.column_opt_int64(1).value_or(0);
             if (max > 0) turns[st.column_text(0)] += max;
           });
  for_rows(
      conn,
      fmt::format("SELECT agent_id,\n                MAX(created_at),\n                "
                  "COUNT(DISTINCT conversation_id)\n         FROM agent_runtime_events\n       "
                  "  WHERE agent_id IN ({})\n         GROUP BY agent_id",
                  ph),
      ids, [&](db::Statement& st) {
        last[st.column_text(0)] = st.column_opt_int64(1).value_or(0);
        convs[st.column_text(0)] = st.column_int64(2);
      });
  for_rows(conn,
           fmt::format("SELECT agent_id, COALESCE(SUM(sum_tokens), 0) AS total\n         FROM "
                       "agent_call_log\n         WHERE agent_id IN ({})\n           AND kind = "
                       "'llm'\n           AND status = 'completed'\n         GROUP BY agent_id",
                       ph),
           ids, [&](db::Statement& st) { tokens[st.column_text(0)] = st.column_int64(1); });
  std::vector<AgentRuntimeSummary> out;
  for (const auto& id : ids) {
    AgentRuntimeSummary s{id};
    if (auto it = turns.find(id); it != turns.end()) s.total_turns = it->second;
    if (auto it = last.find(id); it != last.end() && it->second > 0) s.last_event_at = it->second;
    if (auto it = convs.find(id); it != convs.end()) s.conversation_count = it->second;
    if (auto it = tokens.find(id); it != tokens.end()) s.total_tokens = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

Router routes() {
  Router r;
  r.route("GET", "/runtime-summary", runtime_summary);
  r.route("GET", "/by-agent/:agent_id", list_by_agent);
  r.route("GET", "/:id/raw", raw_messages);
  return r;
}

}  // namespace nolva::api::conversation_raw
