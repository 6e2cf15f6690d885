#include <boost/json.hpp>

#include "api/approvals/routes.hpp"
#include "api/body.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"

namespace nolva::api::approvals {

namespace bj = boost::json;
namespace prefs = db::approval_mode_prefs;
using domain::ApprovalMode;

namespace {

struct SetModeRequest {
  std::optional<std::string> mode;
  std::optional<std::string> conversation_id;
  bool global = false;
  static constexpr std::string_view kRecordName = "SetModeRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&SetModeRequest::mode>("mode"),
                      field<&SetModeRequest::conversation_id>("conversationId"),
                      field<&SetModeRequest::global>("global")};
  }
};

bj::value name_or_null(const std::optional<ApprovalMode>& m) {
  return m ? bj::value(domain::approval_mode_name(*m)) : bj::value(nullptr);
}

}  // namespace

boost::asio::awaitable<Reply> get_approval_mode(Call& call) {
  auto query = detail::read_query(call, {"conversationId"});
  if (!query) co_return query.error();
  const std::optional<std::string> conversation = (*query)[0];
  require_identity(call.state);
  const auto account = call.state.require_account();
  bj::object answer = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    const auto global = prefs::read_key(*conn, prefs::kDefaultKey);
    std::optional<ApprovalMode> override_mode;
    if (conversation)
      override_mode = prefs::read_key(*conn, prefs::conversation_key(*conversation));
    const auto effective = prefs::effective_for(*conn, conversation);
    return bj::object{{"mode", domain::approval_mode_name(effective)},
                      {"globalDefault", name_or_null(global)},
                      {"conversationOverride", name_or_null(override_mode)},
                      {"source", override_mode ? "conversation"
                                 : global      ? "global"
                                               : "legacy"}};
  });
  co_return json_reply(answer);
}

boost::asio::awaitable<Reply> put_approval_mode(Call& call) {
  auto body = read_json_body<SetModeRequest>(call);
  if (!body) co_return body.error();
  require_identity(call.state);
  std::optional<ApprovalMode> mode;
  if (body->mode) {
    mode = domain::parse_approval_mode(*body->mode);
    if (!mode) {
      throw AppError::bad_request(
          fmt::format("未知的审批模式 `{}`(可选 plan/ask/auto/full)", *body->mode));
    }
  }
  if (!body->global && !body->conversation_id) {
    throw AppError::bad_request("设置会话级模式需要 conversationId(改全局默认请传 global=true)");
  }
  const auto key = body->global ? std::string(prefs::kDefaultKey)
                                : prefs::conversation_key(*body->conversation_id);
  const auto account = call.state.require_account();
  const auto effective = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    try {
      prefs::write_key(*conn, key, mode);
    } catch (const std::exception& e) {
      throw AppError::other(e.what());
    }
    return prefs::effective_for(*conn, body->conversation_id);
  });
  logging::get("api::approvals")
      ->info("用户改了审批模式 phase=approval.mode_changed global={} conversation_id={} mode={}",
             body->global, body->conversation_id.value_or("none"), body->mode.value_or("none"));
  co_return json_reply(
      bj::object{{"ok", true}, {"mode", domain::approval_mode_name(effective)}});
}

}  // namespace nolva::api::approvals
