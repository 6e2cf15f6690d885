#include "api/inbox/routes.hpp"

#include <fmt/format.h>

#include <charconv>

#include "api/body.hpp"
#include "api/dispatch/common.hpp"
#include "inbox/service.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::api::inbox {

namespace bj = boost::json;
namespace svc = ::nolva::inbox::service;
namespace cat = ::nolva::inbox::catalog;
namespace st = ::nolva::inbox::store;
using dispatch::detail::require_identity;
using dispatch::detail::text_param;

namespace {

std::shared_ptr<svc::InboxService> require_inbox(const ApiState& state) {
  auto service = state.inbox ? state.inbox() : nullptr;
  if (!service) throw no_account_error();
  return service;
}

// Runs store work on the blocking pool. A refusal keeps its kind; a database failure is
// answered 500 with its text.
template <class F>
auto on_store(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto op = runtime::blocking([&]() -> std::expected<R, AppError> {
    try {
      return f();
    } catch (const AppError& e) {
      return std::unexpected(e);
    } catch (const cat::CatalogError& e) {
      return std::unexpected(AppError::from_error(e));
    } catch (const std::exception& e) {
      return std::unexpected(AppError::other(e.what()));
    }
  });
  auto got = co_await std::move(op);
  if (!got) throw got.error();
  co_return std::move(*got);
}

std::string path_param(const Call& call, std::string_view name) { return std::string(call.param(name).value_or("")); }

// The body as a JSON object with unique keys, or the standard refusal.
std::expected<bj::value, Reply> json_body(const Call& call) {
  const auto type = call.request().header("content-type");
  if (!type || !is_json_content_type(*type)) return std::unexpected(unsupported_media_type());
  auto doc = util::json::parse(call.request().body);
  if (!doc) return std::unexpected(json_syntax_error(doc.error().text()));
  if (doc->value.is_object()) {
    for (const auto& kv : doc->value.get_object())
      if (doc->duplicates->repeated(doc->value.get_object(), kv.key()))
        return std::unexpected(json_shape_error(fmt::format("duplicate field `{}`", std::string_view(kv.key()))));
  }
  return std::move(doc->value);
}

std::optional<std::uint64_t> unsigned_param(const Call& call, std::string_view name) {
  auto v = text_param(call, name);
  if (!v) return std::nullopt;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || ptr != v->data() + v->size())
    throw AppError::bad_request(fmt::format("Failed to deserialize query string: {}: invalid digit found in string", name));
  return out;
}

boost::asio::awaitable<Reply> list_inbox(Call& call) {
  st::ListFilter filter;
  if (auto states = text_param(call, "states")) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= states->size()) {
      auto end = std::min(states->find(',', start), states->size());
      std::string piece(util::trim(std::string_view(*states).substr(start, end - start)));
      if (!piece.empty()) pieces.push_back(std::move(piece));
      start = end + 1;
    }
    filter.states = std::move(pieces);
  }
  filter.event_type = text_param(call, "event_type");
  filter.trace_id = text_param(call, "trace_id");
  if (auto limit = unsigned_param(call, "limit")) filter.limit = static_cast<std::size_t>(*limit);
  filter.before = dispatch::detail::int_param(call, "before_ms");
  require_identity(call.state);
  auto service = require_inbox(call.state);
  auto items = co_await on_store([&] { return service->store()->list(filter); });
  bj::array out;
  for (const auto& item : items) out.push_back(st::to_json(item));
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> unread_count(Call& call) {
  require_identity(call.state);
  auto service = require_inbox(call.state);
  auto n = co_await on_store([&] { return service->store()->unread_count(); });
  co_return json_reply(bj::object{{"unread", n}});
}

boost::asio::awaitable<Reply> user_deliver(Call& call) {
  auto body = json_body(call);
  if (!body) co_return body.error();
  auto delivery = svc::delivery_from_json(*body, false);
  if (!delivery) co_return json_shape_error(delivery.error());
  require_identity(call.state);
  if (util::trim(delivery->event_type).empty()) throw AppError::bad_request("event_type required");
  if (util::trim(delivery->title).empty()) throw AppError::bad_request("title required");
  delivery->source = svc::SourceUser{};
  auto service = require_inbox(call.state);
  auto receipt = co_await on_store([&] { return service->deliver(std::move(*delivery), util::now_ms()); });
  bj::object out;
  out["id"] = receipt.id;
  out["isNew"] = receipt.is_new;
  out["catalogVersion"] = receipt.catalog_version ? bj::value(*receipt.catalog_version) : bj::value();
  co_return json_reply(out, 201);
}

boost::asio::awaitable<Reply> get_item(Call& call) {
  const auto id = path_param(call, "id");
  require_identity(call.state);
  auto service = require_inbox(call.state);
  auto item = co_await on_store([&] { return service->store()->get(id); });
  if (!item) throw AppError::not_found(fmt::format("inbox item {} not found", id));
  co_return json_reply(st::to_json(*item));
}

boost::asio::awaitable<Reply> mark_read(Call& call) {
  const auto id = path_param(call, "id");
  require_identity(call.state);
  auto service = require_inbox(call.state);
  const bool changed = co_await on_store([&] { return service->mark_read(id, util::now_ms()); });
  co_return json_reply(bj::object{{"changed", changed}});
}

boost::asio::awaitable<Reply> mark_acted(Call& call) {
  const auto id = path_param(call, "id");
  // The body is optional: anything that is not a JSON object with a string "actor" counts
  // as no body.
  std::optional<std::string> actor;
  const auto type = call.request().header("content-type");
  if (type && is_json_content_type(*type)) {
    if (auto doc = util::json::parse(call.request().body); doc && doc->value.is_object()) {
      auto it = doc->value.get_object().find("actor");
      if (it != doc->value.get_object().end() && it->value().is_string()) actor = std::string(it->value().get_string());
    }
  }
  const auto identity = require_identity(call.state);
  if (!actor) actor = "user:" + identity;
  auto service = require_inbox(call.state);
  const bool changed = co_await on_store([&] { return service->mark_acted(id, *actor, util::now_ms()); });
  co_return json_reply(bj::object{{"changed", changed}, {"actor", *actor}});
}

boost::asio::awaitable<Reply> archive(Call& call) {
  const auto id = path_param(call, "id");
  require_identity(call.state);
  auto service = require_inbox(call.state);
  const bool changed = co_await on_store([&] { return service->archive(id, util::now_ms()); });
  co_return json_reply(bj::object{{"changed", changed}});
}

boost::asio::awaitable<Reply> list_catalog(Call& call) {
  auto scope = text_param(call, "scope");
  const auto identity = require_identity(call.state);
  auto service = require_inbox(call.state);
  std::optional<std::string> owner;
  if (!(scope && *scope == "all")) owner = identity;
  auto entries = co_await on_store([&] { return service->catalog()->list(owner); });
  bj::array out;
  for (const auto& e : entries) out.push_back(cat::to_json(e));
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> get_catalog_entry(Call& call) {
  const auto event_type = path_param(call, "event_type");
  require_identity(call.state);
  auto service = require_inbox(call.state);
  auto entry = co_await on_store([&] { return service->catalog()->lookup(event_type); });
  if (!entry) throw AppError::not_found(fmt::format("event_type {} not in catalog", event_type));
  co_return json_reply(cat::to_json(*entry));
}

boost::asio::awaitable<Reply> delete_catalog_entry(Call& call) {
  const auto event_type = path_param(call, "event_type");
  const auto identity = require_identity(call.state);
  auto service = require_inbox(call.state);
  const bool removed = co_await on_store([&] { return service->catalog()->remove(event_type, identity); });
  if (removed) service->notify_catalog_changed(event_type, std::nullopt, true);
  co_return json_reply(bj::object{{"removed", removed}});
}

boost::asio::awaitable<Reply> register_system(Call& call) {
  auto body = json_body(call);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return json_shape_error("invalid type: expected struct RegisterSystemBody");
  const auto& o = body->get_object();
  cat::NewCatalogEntry entry;
  for (const char* key : {"event_type", "display_name"}) {
    auto it = o.find(key);
    if (it == o.end()) co_return json_shape_error(fmt::format("missing field `{}`", key));
    if (!it->value().is_string()) co_return json_shape_error(fmt::format("invalid type for `{}`, expected a string", key));
    (std::string_view(key) == "event_type" ? entry.event_type : entry.display_name) = std::string(it->value().get_string());
  }
  entry.schema_json = bj::object{};
  if (auto it = o.find("schema_json"); it != o.end()) entry.schema_json = it->value();
  if (auto it = o.find("description"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) co_return json_shape_error("invalid type for `description`, expected a string");
    entry.description = std::string(it->value().get_string());
  }
  if (auto it = o.find("default_renderer"); it != o.end()) {
    if (!it->value().is_string()) co_return json_shape_error("invalid type for `default_renderer`, expected a string");
    entry.default_renderer = std::string(it->value().get_string());
  }
  if (auto it = o.find("auto_inbox"); it != o.end()) {
    if (!it->value().is_bool()) co_return json_shape_error("invalid type for `auto_inbox`, expected a boolean");
    entry.auto_inbox = it->value().get_bool();
  }
  require_identity(call.state);
  auto service = require_inbox(call.state);
  const auto event_type = entry.event_type;
  auto result = co_await on_store([&] { return service->catalog()->upsert(std::nullopt, std::move(entry), util::now_ms()); });
  service->notify_catalog_changed(event_type, result.version, false);
  co_return json_reply(bj::object{{"event_type", event_type}, {"version", result.version}, {"created", !result.updated}});
}

}  // namespace

Router inbox_routes() {
  Router r;
  r.route("GET", "/", list_inbox);
  r.route("GET", "/count", unread_count);
  r.route("POST", "/deliver", user_deliver);
  r.route("GET", "/:id", get_item);
  r.route("POST", "/:id/read", mark_read);
  r.route("POST", "/:id/acted", mark_acted);
  r.route("POST", "/:id/archive", archive);
  return r;
}

Router catalog_routes() {
  Router r;
  r.route("GET", "/", list_catalog);
  r.route("POST", "/system", register_system);
  r.route("GET", "/:event_type", get_catalog_entry);
  r.route("DELETE", "/:event_type", delete_catalog_entry);
  return r;
}

}  // namespace nolva::api::inbox
