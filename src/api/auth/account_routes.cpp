#include <fmt/format.h>

#include <boost/json.hpp>

#include "api/auth/routes.hpp"
#include "api/body.hpp"
#include "api/reply.hpp"
#include "api/state.hpp"
#include "auth/account_index.hpp"
#include "business/nolvaai/account/client.hpp"
#include "business/nolvaai/auth/client.hpp"
#include "business/nolvaai/auth/token_store.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace nolva::api::auth {

namespace bj = boost::json;
namespace na = business::nolvaai::auth;
namespace acc = business::nolvaai::account;
using util::json::field;

namespace {

struct SendPhoneCodeReq {
  std::string phone;
  std::optional<std::string> captcha_ticket;
  std::optional<std::string> captcha_randstr;
  static constexpr std::string_view kRecordName = "SendPhoneCodeReq";
  static constexpr auto record_fields() {
    using R = SendPhoneCodeReq;
    return std::tuple{field<&R::phone>("phone").required(),
                      field<&R::captcha_ticket>("captchaTicket"),
                      field<&R::captcha_randstr>("captchaRandstr")};
  }
};

struct UpdateProfileReq {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  static constexpr std::string_view kRecordName = "UpdateProfileReq";
  static constexpr auto record_fields() {
    using R = UpdateProfileReq;
    return std::tuple{field<&R::display_name>("displayName"), field<&R::avatar_url>("avatarUrl")};
  }
};

struct PresignAvatarReq {
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  static constexpr std::string_view kRecordName = "PresignAvatarReq";
  static constexpr auto record_fields() {
    using R = PresignAvatarReq;
    return std::tuple{field<&R::filename>("filename").required(),
                      field<&R::content_type>("contentType").required(),
                      field<&R::size_bytes>("sizeBytes").required()};
  }
};

struct ChangePasswordReq {
  std::string old_password;
  std::string new_password;
  static constexpr std::string_view kRecordName = "ChangePasswordReq";
  static constexpr auto record_fields() {
    using R = ChangePasswordReq;
    return std::tuple{field<&R::old_password>("oldPassword").required(),
                      field<&R::new_password>("newPassword").required()};
  }
};

struct ChangePhoneReq {
  std::string phone;
  std::string code;
  static constexpr std::string_view kRecordName = "ChangePhoneReq";
  static constexpr auto record_fields() {
    using R = ChangePhoneReq;
    return std::tuple{field<&R::phone>("phone").required(), field<&R::code>("code").required()};
  }
};

constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::uint64_t kMaxAvatarBytes = 5 * 1024 * 1024;

// Refuses the request unless the session is signed in with a token; returns the session.
boost::asio::awaitable<na::AccountAuthState> require_signed_in(SignInServices& svc) {
  const na::AccountAuthState copy = svc.state();
  if (!copy.is_authenticated || !copy.token) throw AppError::unauthorized("Not authenticated");
  co_return copy;
}

template <class T>
bj::value written(const T& value, std::string_view what) {
  auto v = util::json::write(value);
  if (!v) throw AppError::other(fmt::format("{} serialize: {}", what, v.error()));
  return std::move(*v);
}

template <class T>
T read_reply(const util::json::Document& doc, std::string_view path) {
  auto rec = util::json::read<T>(doc);
  if (!rec)
    throw AppError::other(fmt::format("malformed {} response: {}", path, rec.error().text()));
  return std::move(*rec);
}

boost::asio::awaitable<Reply> get_profile(Call& call) {
  auto& svc = services_of(call);
  co_await require_signed_in(svc);
  acc::AccountView view;
  {
    auto client = svc.platform();
    auto doc = co_await client.get("/my/account");
    view = read_reply<acc::AccountView>(doc, "/my/account");
  }
  {
    if (auto cell = svc.manager()) {
      const bool changed = co_await runtime::blocking([&] {
        return cell->write([&](na::AccountManager& m) { return m.merge_account_view(view); });
      });
      if (changed) {
        logging::get("api::account::get_profile")
            ->info("AccountSummary cache refreshed from /my/account");
      }
    }
  }
  {
    const auto state = svc.state();
    if (state.account) {
      const std::filesystem::path data_dir = svc.session->data_directory();
      co_await runtime::blocking([&] {
        namespace ai = ::nolva::auth::account_index;
        auto index = ai::Index::load(data_dir);
        index.upsert(ai::AccountEntry{state.account->id, state.contact, state.account->display_name,
                                      state.account->account_type, 0, state.account->avatar_url});
        if (auto r = index.save(data_dir); !r) {
          logging::get("api::account::get_profile")
              ->warn(
                  "failed to sync accounts/index.json after profile refresh (non-fatal) error={}",
                  r.error());
        }
      });
    }
  }
  co_return json_reply(written(view, "profile"));
}

boost::asio::awaitable<Reply> identities(Call& call) {
  auto& svc = services_of(call);
  co_await require_signed_in(svc);
  auto client = svc.platform();
  auto doc = co_await client.get("/my/identities");
  const auto list = read_reply<acc::IdentityList>(doc, "/my/identities");
  co_return json_reply(written(list, "identities"));
}

boost::asio::awaitable<Reply> send_phone_code(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<SendPhoneCodeReq>(call);
  if (!body) co_return body.error();
  co_await require_signed_in(svc);
  const std::string phone = std::string(util::trim(body->phone));
  if (phone.empty()) throw AppError::bad_request("手机号不能为空");
  auto client = svc.platform();
  na::SmsCodeRequest req{phone, std::nullopt, body->captcha_ticket, body->captcha_randstr};
  auto resp = co_await na::NolvaaiAuthClient::request_sms_code(client, std::move(req));
  co_return json_reply(written(resp, "sms-code"));
}

boost::asio::awaitable<Reply> update_profile(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<UpdateProfileReq>(call);
  if (!body) co_return body.error();
  co_await require_signed_in(svc);
  const std::string name = std::string(util::trim(body->display_name.value_or("")));
  const std::string avatar = std::string(util::trim(body->avatar_url.value_or("")));
  if (name.empty() && avatar.empty()) {
    throw AppError::bad_request("至少要传 displayName 或 avatarUrl 之一");
  }
  bj::object req;
  if (!name.empty()) req["display_name"] = name;
  if (!avatar.empty()) req["avatar_url"] = avatar;
  auto client = svc.platform();
  bj::value patch_body = std::move(req);
  auto doc = co_await client.patch("/my/account", std::move(patch_body));
  const auto view = read_reply<acc::AccountView>(doc, "PATCH /my/account");
  co_return json_reply(written(view, "profile"));
}

boost::asio::awaitable<Reply> presign_avatar(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<PresignAvatarReq>(call);
  if (!body) co_return body.error();
  co_await require_signed_in(svc);
  if (body->size_bytes == 0 || body->size_bytes > kMaxAvatarBytes) {
    throw AppError::bad_request(fmt::format("头像大小必须在 0–{} MB 之间", 5));
  }
  if (!body->content_type.starts_with("image/")) throw AppError::bad_request("仅允许上传图片");
  bj::object req{{"filename", util::trim(body->filename)},
                 {"content_type", util::trim(body->content_type)},
                 {"size_bytes", body->size_bytes},
                 {"purpose", "avatar"}};
  auto client = svc.platform();
  bj::value post_body = std::move(req);
  auto doc = co_await client.post("/files/presign-upload", std::move(post_body));
  co_return json_reply(doc.value);
}

boost::asio::awaitable<Reply> change_password(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<ChangePasswordReq>(call);
  if (!body) co_return body.error();
  co_await require_signed_in(svc);
  if (body->new_password.size() < kMinPasswordBytes) throw AppError::bad_request("新密码至少 8 位");
  if (body->new_password == body->old_password) {
    throw AppError::bad_request("新密码不能与原密码相同");
  }
  bj::value req =
      bj::object{{"old_password", body->old_password}, {"new_password", body->new_password}};
  auto client = svc.platform();
  co_await client.post("/my/account/password", std::move(req));
  co_return json_reply(bj::object{{"ok", true}});
}

boost::asio::awaitable<Reply> change_phone(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<ChangePhoneReq>(call);
  if (!body) co_return body.error();
  co_await require_signed_in(svc);
  const std::string phone = std::string(util::trim(body->phone));
  const std::string code = std::string(util::trim(body->code));
  if (phone.empty() || code.empty()) throw AppError::bad_request("手机号和验证码均不可为空");
  std::string verification;
  {
    bj::value req = bj::object{{"phone", phone}, {"code", code}};
    auto client = svc.platform();
    auto doc =
        co_await client.post(std::string(na::kAccountsPrefix) + "/verify-sms-code", std::move(req));
    const auto* obj = doc.value.if_object();
    const auto* t = obj ? obj->if_contains("verification_token") : nullptr;
    if (t == nullptr || !t->is_string()) {
      throw AppError::other("后端 verify-sms-code 没有返回 verification_token，无法完成换号");
    }
    verification = std::string(t->get_string());
  }
  bj::value reply;
  {
    bj::value req = bj::object{{"verification_token", verification}};
    auto client = svc.platform();
    auto doc = co_await client.post("/my/account/change-phone", std::move(req));
    reply = std::move(doc.value);
  }
  // The platform now knows the account by the new number: this session ends here. The
  // realtime links are not running in this build, so there is nothing to stop first.
  co_await runtime::blocking([&] {
    svc.sign_out_locally();
    try {
      na::TokenStore(svc.session->credentials()).delete_token();
    } catch (const std::exception&) {
    }
  });
  co_return json_reply(reply);
}

}  // namespace

Router account_routes() {
  Router r;
  r.route("GET", "/profile", get_profile);
  r.route("PATCH", "/profile", update_profile);
  r.route("POST", "/password", change_password);
  r.route("POST", "/phone/send-code", send_phone_code);
  r.route("POST", "/phone/change", change_phone);
  r.route("POST", "/avatar/presign", presign_avatar);
  r.route("GET", "/identities", identities);
  return r;
}

}  // namespace nolva::api::auth
