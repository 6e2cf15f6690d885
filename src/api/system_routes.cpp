#include "api/system_routes.hpp"

#include "agent/tools/registry.hpp"

namespace nolva::api {

namespace bj = boost::json;

namespace system {

namespace {

boost::asio::awaitable<Reply> health_check(Call&) {
  co_return json_reply(bj::object{{"status", "ok"}, {"version", kAppVersion}});
}

boost::asio::awaitable<Reply> ack(Call& call) {
  co_return json_reply(
      bj::object{{"status", "ok"}, {"authenticated", call.state.auth_view().signed_in}});
}

boost::asio::awaitable<Reply> check_update(Call&) {
  co_return json_reply(bj::object{{"hasUpdate", false}, {"currentVersion", kAppVersion}});
}

// There is no updater: saying an installation started would be a false success.
boost::asio::awaitable<Reply> install_update(Call&) {
  co_return error_reply(AppError::bad_request("updates are not supported by this build"));
}

}  // namespace

Router routes() {
  Router r;
  r.route("GET", "/health", health_check);
  r.route("GET", "/ack", ack);
  r.route("GET", "/check-update", check_update);
  r.route("POST", "/install-update", install_update);
  return r;
}

}  // namespace system

namespace resources {

boost::asio::awaitable<Reply> snapshot(Call& call) {
  if (!call.state.auth_view().signed_in) {
    co_return error_reply(AppError::unauthorized("not authenticated"));
  }
  const ResourcesView view = call.state.resources ? call.state.resources() : ResourcesView{};
  bj::array gates;
  for (const auto& g : view.op_gates) {
    gates.push_back(bj::object{
        {"client_id", g.client_id}, {"in_flight", g.in_flight}, {"x_holder_id", nullptr}});
  }
  bj::array leases;
  for (const auto& l : view.leases) {
    bj::object o;
    o.emplace("lease_id", l.lease_id);
    o.emplace("path", l.path);
    o.emplace("owner", l.owner);
    o.emplace("mode", l.mode);
    o.emplace("age_ms", l.age_ms < 0 ? 0 : l.age_ms);
    if (l.expires_in_ms) {
      o.emplace("expires_in_ms", *l.expires_in_ms < 0 ? 0 : *l.expires_in_ms);
    } else {
      o.emplace("expires_in_ms", nullptr);
    }
    o.emplace("metadata", l.metadata);
    leases.push_back(std::move(o));
  }
  const auto count = leases.size();
  co_return json_reply(bj::object{
      {"op_gates", std::move(gates)}, {"leases", std::move(leases)}, {"lease_count", count}});
}

}  // namespace resources

namespace subagents {

boost::asio::awaitable<Reply> list_tools(Call& call) {
  const auto account = call.state.require_account();
  if (!account.tools) co_return json_reply(bj::array());
  co_return json_reply(account.tools->tool_catalogue());
}

}  // namespace subagents

}  // namespace nolva::api
