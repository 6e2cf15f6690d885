#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <fmt/format.h>

#include "api/body.hpp"
#include "api/dispatch/common.hpp"
#include "api/dispatch/routes.hpp"
#include "db/call_log.hpp"
#include "dispatch/events.hpp"
#include "dispatch/sources.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace nolva::api::dispatch {

namespace bj = boost::json;
namespace ev = ::nolva::dispatch::events;
using detail::int_param;
using detail::text_param;

namespace {

constexpr std::int64_t kDefaultLimit = 100;

std::int64_t capped(std::optional<std::int64_t> v, std::int64_t fallback) {
  return std::clamp<std::int64_t>(v.value_or(fallback), 0, kMaxLimit);
}

bj::array events_json(const std::vector<ev::DispatchEvent>& events) {
  bj::array out;
  for (const auto& e : events) out.push_back(ev::to_json(e));
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct EventFilter {
  std::optional<std::string> lane, domain, state;
  bool any() const { return lane || domain || state; }
  bool pass(const ev::DispatchEvent& e) const {
    if (lane && (!e.lane || !iequal(*e.lane, *lane))) return false;
    if (domain && (!e.domain || !iequal(*e.domain, *domain))) return false;
    if (state && !iequal(e.state, *state)) return false;
    return true;
  }
};

EventFilter filter_of(const Call& call) {
  return {text_param(call, "lane"), text_param(call, "domain"), text_param(call, "state")};
}

// Runs one read of the queue database on the blocking pool; a storage failure becomes
// the database error "<context>: <cause>".
template <class F>
boost::asio::awaitable<Reply> read_queue(const Call& call, std::string context, F f) {
  auto account = call.state.require_account();
  auto op = runtime::blocking([&]() -> std::expected<bj::value, std::string> {
    try {
      auto conn = account.dbs.queue.get();
      return f(*conn);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  auto got = co_await std::move(op);
  if (!got) throw AppError::database(fmt::format("{}: {}", context, got.error()));
  co_return json_reply(*got);
}

boost::asio::awaitable<Reply> history(Call& call) {
  const auto limit = capped(int_param(call, "limit"), kDefaultLimit);
  auto op = read_queue(call, "Failed to query task history", [&](db::Connection& c) {
    return bj::value(events_json(ev::recent(c, limit)));
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> recent(Call& call) {
  const auto limit = capped(int_param(call, "limit"), kDefaultLimit);
  const auto filter = filter_of(call);
  const auto fetch = filter.any() ? std::min<std::int64_t>(std::max<std::int64_t>(4 * limit, 200), 2000)
                                  : limit;
  auto op = read_queue(call, "Failed to list recent tasks", [&](db::Connection& c) {
    std::vector<ev::DispatchEvent> kept;
    for (auto& e : ev::recent(c, fetch)) {
      if (static_cast<std::int64_t>(kept.size()) >= limit) break;
      if (filter.pass(e)) kept.push_back(std::move(e));
    }
    return bj::value(events_json(kept));
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> in_flight(Call& call) {
  const auto limit = std::min<std::int64_t>(capped(int_param(call, "limit"), kDefaultLimit), 500);
  const auto filter = filter_of(call);
  auto op = read_queue(call, "Failed to list in-flight tasks", [&](db::Connection& c) {
    std::vector<ev::DispatchEvent> kept;
    for (auto& e : ev::list_in_flight(c, limit)) {
      if (filter.pass(e)) kept.push_back(std::move(e));
    }
    return bj::value(events_json(kept));
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> by_agents(Call& call) {
  std::vector<std::string> ids;
  if (auto raw = text_param(call, "agent_ids")) {
    std::string_view rest = *raw;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (!piece.empty()) ids.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (ids.empty()) co_return json_reply(bj::array{});
  const auto per_agent = std::clamp<std::int64_t>(int_param(call, "per_agent_limit").value_or(50), 1, 200);
  auto op = read_queue(call, "Failed to load tasks by agents", [&](db::Connection& c) {
    return bj::value(events_json(ev::list_latest_per_task_by_agents(c, ids, per_agent)));
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> by_trace(Call& call) {
  const std::string id(call.param("trace_id").value_or(""));
  auto op = read_queue(call, fmt::format("Failed to load trace {}", id),
                                [&](db::Connection& c) {
                                  return bj::value(events_json(ev::list_by_trace(c, id)));
                                });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> dispatch_trail(Call& call) {
  const std::string id(call.param("dispatch_id").value_or(""));
  auto op = read_queue(call, fmt::format("Failed to load trace for task {}", id),
                                [&](db::Connection& c) {
                                  return bj::value(events_json(ev::list_by_task(c, id)));
                                });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> task_cost(Call& call) {
  const std::string id(call.param("dispatch_id").value_or(""));
  auto account = call.state.require_account();
  auto op = runtime::blocking([&]() -> std::expected<bj::object, std::string> {
    try {
      auto conn = account.dbs.business.get();
      const auto s = db::agent_call_log::summary_for_dispatch(*conn, id);
      return bj::object{{"dispatch_id", id},
                        {"llm_calls", s.llm_calls},
                        {"llm_calls_completed", s.llm_calls_completed},
                        {"llm_input_tokens", s.llm_input_tokens},
                        {"llm_output_tokens", s.llm_output_tokens},
                        {"llm_sum_tokens", s.llm_sum_tokens},
                        {"tool_calls", s.tool_calls},
                        {"tool_completed", s.tool_completed},
                        {"tool_failed", s.tool_failed},
                        {"total_duration_ms", s.total_duration_ms}};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  auto got = co_await std::move(op);
  if (!got) {
    throw AppError::database(
        fmt::format("Failed to load task cost summary for {}: {}", id, got.error()));
  }
  co_return json_reply(*got);
}

::nolva::dispatch::DispatchCategory category_of(std::string_view event_type) {
  using C = ::nolva::dispatch::DispatchCategory;
  const auto head = event_type.substr(0, event_type.find('.'));
  if (head == "message") return C::Message;
  if (head == "order") return C::Order;
  if (head == "demand") return C::Demand;
  if (head == "review") return C::Review;
  if (head == "timer") return C::Timer;
  return C::System;
}

std::optional<std::string> string_key(const bj::value& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto* v = body.get_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

boost::asio::awaitable<Reply> inject(Call& call) {
  const auto type = call.request().header("content-type");
  if (!type || !is_json_content_type(*type)) co_return unsupported_media_type();
  auto doc = util::json::parse(call.request().body);
  if (!doc) co_return json_syntax_error(doc.error().text());
  const bj::value& body = doc->value;

  std::string lane = string_key(body, "lane").value_or("biz");
  std::transform(lane.begin(), lane.end(), lane.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string event_type = string_key(body, "eventType").value_or("unknown");
  bj::value data;
  if (body.is_object()) {
    if (const auto* d = body.get_object().if_contains("data")) data = *d;
  }
  std::optional<::nolva::dispatch::DispatchTask> task;
  if (lane == "user") {
    auto identity = string_key(body, "identityId");
    if (!identity) identity = string_key(body, "identity_id");
    if (!identity) throw AppError::bad_request("user-lane inject requires identityId");
    task = ::nolva::dispatch::from_user(*identity, event_type, category_of(event_type),
                                        string_key(body, "channel").value_or("rest"));
    task->domain = string_key(body, "domain").value_or("core");
    if (!data.is_null()) task->with_data(std::move(data));
  } else {
    task = ::nolva::dispatch::ws_event_to_task(event_type, std::move(data));
    if (!task) throw AppError::bad_request(fmt::format("Unknown event type: {}", event_type));
  }
  const std::string id = task->id;
  auto svc = detail::require_service(call.state);
  auto offer = svc->offer(std::move(*task), kInjectWait);
  auto sent = co_await std::move(offer);
  if (!sent) {
    // A full intake is a temporary condition: the caller may try again.
    auto reply = error_reply(AppError::other(fmt::format("Failed to inject task: {}", sent.error())));
    reply.status = 503;
    co_return reply;
  }
  co_return json_reply(bj::object{{"ok", true}, {"taskId", id}});
}

}  // namespace

Router dispatches_routes() {
  Router r;
  r.route("GET", "/history", history);
  r.route("GET", "/in-flight", in_flight);
  r.route("GET", "/recent", recent);
  r.route("GET", "/by-agents", by_agents);
  r.route("GET", "/by-trace/:trace_id", by_trace);
  r.route("POST", "/inject", inject);
  r.route("GET", "/:dispatch_id/trace", dispatch_trail);
  r.route("GET", "/:dispatch_id/cost", task_cost);
  return r;
}

}  // namespace nolva::api::dispatch
