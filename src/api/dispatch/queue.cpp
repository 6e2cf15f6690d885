#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <fmt/format.h>

#include "api/dispatch/common.hpp"
#include "api/dispatch/routes.hpp"
#include "dispatch/cancel.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::api::dispatch {

namespace bj = boost::json;
namespace dq = ::nolva::dispatch;
using detail::int_param;
using detail::require_identity;
using detail::require_service;
using detail::text_param;

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> non_blank(std::optional<std::string> v, bool lower) {
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  if (lower) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return t;
}

std::string path_id(const Call& call) {
  auto id = trim(call.param("id").value_or(""));
  if (id.empty()) throw AppError::bad_request("task id required");
  return id;
}

// Runs store work on the blocking pool; a failure becomes a 500 with its text.
template <class F>
auto on_store(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto op = runtime::blocking([&]() -> std::expected<std::invoke_result_t<F&>, std::string> {
    try {
      return f();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  auto got = co_await std::move(op);
  if (!got) throw AppError::other(got.error());
  co_return std::move(*got);
}

boost::asio::awaitable<Reply> list_queue(Call& call) {
  require_identity(call.state);
  auto svc = require_service(call.state);
  const auto state = non_blank(text_param(call, "state"), true);
  const auto agent = non_blank(text_param(call, "agent_id"), false);
  const auto limit = int_param(call, "limit").value_or(200);
  auto op = on_store([&] {
    bj::array out;
    for (const auto& s : svc->store()->list_summary(state, agent, limit)) out.push_back(dq::to_json(s));
    return out;
  });
  auto rows = co_await std::move(op);
  co_return json_reply(rows);
}

boost::asio::awaitable<Reply> queue_stats(Call& call) {
  require_identity(call.state);
  auto svc = require_service(call.state);
  auto op = on_store([&] { return dq::to_json(svc->store()->backlog_snapshot(util::now_ms())); });
  auto snapshot = co_await std::move(op);
  co_return json_reply(snapshot);
}

boost::asio::awaitable<Reply> get_queue_row(Call& call) {
  require_identity(call.state);
  const auto id = path_id(call);
  auto svc = require_service(call.state);
  auto op = on_store([&] { return svc->store()->get(id); });
  auto row = co_await std::move(op);
  if (!row) throw AppError::not_found(fmt::format("task {} not found in queue", id));
  co_return json_reply(dq::to_json(row->to_summary()));
}

bj::object result_json(const dq::CancelResult& r) {
  return {{"dispatch_id", r.dispatch_id},
          {"cancelled", r.cancelled},
          {"interrupted_worker", r.interrupted_worker},
          {"prev_state", r.prev_state ? bj::value(*r.prev_state) : bj::value(nullptr)}};
}

boost::asio::awaitable<Reply> cancel_task(Call& call) {
  // A missing or unreadable body counts as no body.
  std::optional<std::string> reason;
  if (auto doc = util::json::parse(call.request().body); doc && doc->value.is_object()) {
    if (const auto* r = doc->value.get_object().if_contains("reason"); r && r->is_string()) {
      if (!trim(r->get_string()).empty()) reason = std::string(r->get_string());
    }
  }
  const auto account = require_identity(call.state);
  const auto id = path_id(call);
  auto svc = require_service(call.state);
  const std::string actor = "user:" + account;
  auto op = on_store([&] {
    return svc->cancel_service()->cancel_cascade(id, actor, reason);
  });
  auto result = co_await std::move(op);
  if (!result.found) throw AppError::not_found(fmt::format("task {} not found in queue", id));
  auto body = result_json(result.root);
  body["actor"] = actor;
  bj::array children;
  for (const auto& c : result.children) children.push_back(result_json(c));
  body["children"] = std::move(children);
  body["cancelled_count"] = result.cancelled_count();
  co_return json_reply(body);
}

}  // namespace

Router queue_routes() {
  Router r;
  r.route("GET", "/", list_queue);
  r.route("GET", "/stats", queue_stats);
  r.route("GET", "/:id", get_queue_row);
  r.route("POST", "/:id/cancel", cancel_task);
  return r;
}

}  // namespace nolva::api::dispatch
