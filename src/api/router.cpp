#include "api/router.hpp"

#include "api/approvals/routes.hpp"
#include "api/auth/routes.hpp"
#include "api/chat/conversation_raw.hpp"
#include "api/chat/history.hpp"
#include "api/config_routes.hpp"
#include "api/dispatch/routes.hpp"
#include "api/inbox/routes.hpp"
#include "api/rag/job_routes.hpp"
#include "api/schedules/routes.hpp"
#include "api/files/file_routes.hpp"
#include "api/models/routes.hpp"
#include "api/observability.hpp"
#include "api/projects/project_routes.hpp"
#include "api/request_origin.hpp"
#include "api/storage_routes.hpp"
#include "api/system_routes.hpp"
#include "api/token.hpp"
#include "api/ws_endpoint.hpp"
#include "util/text.hpp"

namespace nolva::api {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  const auto pieces = util::split_nonempty(path, '/');
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::vector<std::pair<std::string, std::string>>& params) {
  if (pattern.size() != path.size()) return false;
  params.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].starts_with(':')) {
      params.emplace_back(pattern[i].substr(1), path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

bool under_prefix(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) &&
         (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.ends_with('/'));
}

net::Headers cors_headers(bool preflight) {
  net::Headers h{{"access-control-allow-origin", "*"}};
  if (preflight) {
    h.emplace_back("access-control-allow-methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    h.emplace_back("access-control-allow-headers", "*");
  }
  h.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  return h;
}

boost::asio::awaitable<void> send(net::HttpExchange& exchange, Reply reply) {
  auto headers = cors_headers(false);
  if (!reply.content_type.empty()) headers.emplace_back("content-type", reply.content_type);
  auto op = exchange.respond(reply.status, std::move(headers), std::move(reply.body));
  co_await std::move(op);
}

net::Refusal plain_refusal(int status, std::string text) {
  auto headers = cors_headers(false);
  headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return net::Refusal{status, std::move(headers), std::move(text)};
}

}  // namespace

std::optional<net::Refusal> Router::screen(const net::ServerRequest& head, bool websocket_upgrade,
                                           const ApiState& state) const {
  if (!host_allowed(head.header("host"), head.local_port)) {
    return plain_refusal(403, "request refused: the Host header does not name this server");
  }
  if (websocket_upgrade && !origin_allowed(head.header("origin"))) {
    return plain_refusal(403, "request refused: WebSocket from a foreign origin");
  }
  if (head.method == "OPTIONS") return std::nullopt;
  const auto expected = state.api_token ? state.api_token() : std::nullopt;
  if (!token_accepted(head, websocket_upgrade, expected)) {
    return plain_refusal(401, "missing or invalid API token");
  }
  return std::nullopt;
}

net::Refusal Router::body_too_large() {
  return plain_refusal(413, "Failed to buffer the request body: length limit exceeded");
}

Router& Router::route(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(path), std::move(handler)});
  return *this;
}

Router& Router::nest(std::string_view prefix, const Router& group, std::size_t body_limit) {
  const auto head = split_path(prefix);
  for (const auto& r : group.routes_) {
    Route nested{r.method, head, r.handler};
    nested.segments.insert(nested.segments.end(), r.segments.begin(), r.segments.end());
    routes_.push_back(std::move(nested));
  }
  for (const auto& [inner, limit] : group.limits_) {
    limits_.emplace_back(std::string(prefix) + inner, limit);
  }
  if (body_limit != 0) limits_.emplace_back(std::string(prefix), body_limit);
  return *this;
}

std::size_t Router::body_limit_for(std::string_view path) const {
  std::size_t best_len = 0;
  std::size_t limit = kDefaultBodyLimit;
  for (const auto& [prefix, l] : limits_) {
    if (prefix.size() >= best_len && under_prefix(path, prefix)) {
      best_len = prefix.size();
      limit = l;
    }
  }
  return limit;
}

boost::asio::awaitable<void> Router::serve(net::HttpExchange& exchange,
                                           const ApiState& state) const {
  const auto& request = exchange.request();
  // Temporaries are built before each co_await (see the compiler note in runtime.hpp).
  if (request.method == "OPTIONS") {
    auto op = exchange.respond(200, cors_headers(true), std::string());
    co_await std::move(op);
    co_return;
  }
  const auto expected = state.api_token ? state.api_token() : std::nullopt;
  if (!token_accepted(request, exchange.is_websocket_upgrade(), expected)) {
    auto op = send(exchange, text_reply(401, "missing or invalid API token"));
    co_await std::move(op);
    co_return;
  }
  const auto segments = split_path(request.path);
  Call call{exchange, state, {}};
  const Route* found = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    if (!match(r.segments, segments, call.params)) continue;
    path_known = true;
    if (r.method == request.method) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    Reply refusal;
    refusal.status = path_known ? 405 : 404;
    auto op = send(exchange, std::move(refusal));
    co_await std::move(op);
    co_return;
  }
  Reply reply;
  std::exception_ptr failure;
  try {
    reply = co_await found->handler(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (exchange.answered()) co_return;
  if (failure) reply = error_reply(AppError::from_exception(failure));
  auto op = send(exchange, std::move(reply));
  co_await std::move(op);
}

Router create_router() {
  Router router;
  router.nest("/api/system", system::routes());
  router.nest("/api/config", config::routes());
  router.nest("/api/storage", config::storage_routes());
  router.nest("/api/approvals", approvals::routes());
  router.nest("/api/auth", auth::routes());
  router.nest("/api/account", auth::account_routes());
  router.nest("/api/models", models::routes());
  router.nest("/api/resources", Router().route("GET", "/snapshot", resources::snapshot));
  router.nest("/api/observability", Router().route("GET", "/stats", observability::stats));
  router.nest("/api/subagents", Router().route("GET", "/tools", subagents::list_tools));
  // Upload groups mounted by their own subsystems keep their larger bounds here, so that
  // the server applies them while it reads the body.
  Router uploads;
  router.nest("/api/chat", chat::routes(), kUploadBodyLimit);
  router.nest("/api/files", files::routes(), kUploadBodyLimit);
  router.nest("/api/projects", projects::routes());
  router.nest("/api/dispatches", dispatch::dispatches_routes());
  router.nest("/api/queue", dispatch::queue_routes());
  router.nest("/api/inbox", inbox::inbox_routes());
  router.nest("/api/event-catalog", inbox::catalog_routes());
  {
    Router rag_routes;
    rag::add_job_routes(rag_routes);
    router.nest("/api/rag", std::move(rag_routes));
  }
  router.nest("/api/schedules", schedules::routes());
  router.nest("/api/conversations", conversation_raw::routes());
  router.nest("/api/js-pipelines", uploads, kPipelineBodyLimit);
  router.route("GET", "/ws", ws::ws_handler);
  return router;
}

}  // namespace nolva::api
