#include "api/approvals/routes.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <limits>

#include "api/approvals/hub.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"

namespace nolva::api::approvals {

namespace bj = boost::json;
namespace requests = db::approval_requests;

namespace detail {

std::expected<std::vector<std::optional<std::string>>, Reply> read_query(
    const Call& call, std::initializer_list<std::string_view> names) {
  std::vector<std::optional<std::string>> values(names.size());
  for (const auto& [key, value] : call.request().query) {
    std::size_t i = 0;
    for (const auto name : names) {
      if (key == name) {
        if (values[i]) {
          return std::unexpected(text_reply(
              400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name)));
        }
        values[i] = value;
      }
      ++i;
    }
  }
  return values;
}

AppError not_found(std::string_view id) {
  return AppError::not_found(fmt::format("Approval {} not found", id));
}

AppError not_pending() { return AppError::conflict("Already responded, expired, or cancelled"); }

}  // namespace detail

namespace {

// An unsigned 32-bit decimal; a leading plus sign is accepted, nothing else around it.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<std::optional<std::uint32_t>, Reply> u32_param(std::string_view name,
                                                             const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto n = parse_u32(*v);
  if (!n) {
    return std::unexpected(text_reply(
        400, fmt::format("Failed to deserialize query string: {}: invalid unsigned 32-bit "
                         "integer `{}`",
                         name, *v)));
  }
  return n;
}

std::string path_id(const Call& call) { return std::string(call.param("id").value_or("")); }

// The request `id` when it belongs to `identity`; throws 404 otherwise. Blocking.
requests::ApprovalRequest owned_request(db::Connection& conn, std::string_view id,
                                        std::string_view identity) {
  auto found = requests::get_by_id(conn, id);
  if (!found || found->identity_id != identity) throw detail::not_found(id);
  return std::move(*found);
}

}  // namespace

std::string require_identity(const ApiState& state) {
  const auto auth = state.auth_view();
  if (!auth.signed_in) throw AppError::unauthorized("Not authenticated");
  if (auth.account_id.empty()) throw AppError::unauthorized("No account");
  return auth.account_id;
}

boost::asio::awaitable<Reply> list_approvals(Call& call) {
  auto query = detail::read_query(call, {"status", "conversationId", "page", "limit"});
  if (!query) co_return query.error();
  auto& q = *query;
  const auto page = u32_param("page", q[2]);
  if (!page) co_return page.error();
  const auto limit_param = u32_param("limit", q[3]);
  if (!limit_param) co_return limit_param.error();
  const auto identity = require_identity(call.state);

  const std::uint32_t limit = limit_param->value_or(50);
  const std::uint32_t page_no = page->value_or(1);
  const std::uint64_t offset = page_no == 0 ? 0 : std::uint64_t(page_no - 1) * limit;
  // The store takes signed 32-bit bounds; anything beyond them lists past every row.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto bounded_limit = static_cast<std::int32_t>(std::min<std::uint64_t>(limit, kMax));
  const auto bounded_offset = static_cast<std::int32_t>(std::min(offset, kMax));

  const auto account = call.state.require_account();
  bj::array rows = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    bj::array out;
    for (const auto& r :
         requests::list_by_identity(*conn, identity, q[0], q[1], bounded_limit, bounded_offset)) {
      out.push_back(requests::to_json(r));
    }
    return out;
  });
  co_return json_reply(rows);
}

boost::asio::awaitable<Reply> count_approvals(Call& call) {
  const auto identity = require_identity(call.state);
  const auto account = call.state.require_account();
  const auto pending = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    return requests::count_pending(*conn, identity);
  });
  co_return json_reply(bj::object{{"pending", pending}});
}

boost::asio::awaitable<Reply> count_by_conversation(Call& call) {
  const auto identity = require_identity(call.state);
  const auto account = call.state.require_account();
  bj::array rows = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    bj::array out;
    for (const auto& [conversation, count] :
         requests::count_pending_by_conversation(*conn, identity)) {
      out.push_back(bj::object{{"conversationId", conversation}, {"count", count}});
    }
    return out;
  });
  co_return json_reply(rows);
}

boost::asio::awaitable<Reply> get_approval(Call& call) {
  const auto id = path_id(call);
  const auto identity = require_identity(call.state);
  const auto account = call.state.require_account();
  bj::object record = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    return requests::to_json(owned_request(*conn, id, identity));
  });
  co_return json_reply(record);
}

boost::asio::awaitable<Reply> cancel_approval(Call& call) {
  const auto id = path_id(call);
  const auto identity = require_identity(call.state);
  const auto account = call.state.require_account();
  // The pending count to announce, when the request is still there after the cancel.
  const auto announce = co_await runtime::blocking([&]() -> std::optional<std::uint32_t> {
    auto conn = account.dbs.business.get();
    owned_request(*conn, id, identity);
    if (!requests::cancel(*conn, id)) throw detail::not_pending();
    auto after = requests::get_by_id(*conn, id);
    if (!after) return std::nullopt;
    return requests::count_pending(*conn, after->identity_id);
  });
  if (announce) WsApprovalHub(call.state.hub).approval_count_changed(*announce);
  co_return json_reply(bj::object{{"ok", true}});
}

Router routes() {
  Router r;
  // Literal segments first: the first matching route wins, and "/:id" would take them.
  r.route("GET", "/", list_approvals);
  r.route("GET", "/count", count_approvals);
  r.route("GET", "/count-by-conversation", count_by_conversation);
  r.route("GET", "/mode", get_approval_mode);
  r.route("PUT", "/mode", put_approval_mode);
  r.route("GET", "/:id", get_approval);
  r.route("POST", "/:id/respond", respond_approval);
  r.route("POST", "/:id/cancel", cancel_approval);
  return r;
}

}  // namespace nolva::api::approvals
