#include "api/auth/routes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "api/body.hpp"
#include "api/reply.hpp"
#include "api/state.hpp"
#include "auth/account_index.hpp"
#include "business/nolvaai/auth/client.hpp"
#include "business/nolvaai/auth/fingerprint.hpp"
#include "business/nolvaai/auth/token_store.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::api::auth {

namespace bj = boost::json;
namespace na = business::nolvaai::auth;
using util::json::field;

namespace {

auto log() { return logging::get("api::auth"); }

struct SendCodeRequest {
  std::string contact;
  std::optional<std::string> captcha_ticket;
  std::optional<std::string> captcha_randstr;
  static constexpr std::string_view kRecordName = "SendCodeRequest";
  static constexpr auto record_fields() {
    using R = SendCodeRequest;
    return std::tuple{field<&R::contact>("contact").required(),
                      field<&R::captcha_ticket>("captchaTicket"),
                      field<&R::captcha_randstr>("captchaRandstr")};
  }
};

struct CheckInvitePayload {
  std::string code;
  static constexpr std::string_view kRecordName = "CheckInvitePayload";
  static constexpr auto record_fields() {
    return std::tuple{field<&CheckInvitePayload::code>("code").required()};
  }
};

struct VerifyRequest {
  std::string contact;
  std::string code;
  static constexpr std::string_view kRecordName = "VerifyRequest";
  static constexpr auto record_fields() {
    using R = VerifyRequest;
    return std::tuple{field<&R::contact>("contact").required(), field<&R::code>("code").required()};
  }
};

struct LoginPasswordRequest {
  std::string contact;
  std::string password;
  std::optional<std::string> identity_kind;
  static constexpr std::string_view kRecordName = "LoginPasswordRequest";
  static constexpr auto record_fields() {
    using R = LoginPasswordRequest;
    return std::tuple{field<&R::contact>("contact").required(),
                      field<&R::password>("password").required(),
                      field<&R::identity_kind>("identityKind")};
  }
};

struct RegisterPayload {
  std::string contact;
  std::string password;
  std::optional<std::string> identity_kind;
  std::optional<std::string> display_name;
  std::optional<std::string> invite_code;
  static constexpr std::string_view kRecordName = "RegisterPayload";
  static constexpr auto record_fields() {
    using R = RegisterPayload;
    return std::tuple{field<&R::contact>("contact").required(),
                      field<&R::password>("password").required(),
                      field<&R::identity_kind>("identityKind"),
                      field<&R::display_name>("displayName"), field<&R::invite_code>("inviteCode")};
  }
};

bj::value state_json(const na::AccountAuthState& state) {
  auto v = util::json::write(state);
  return v ? std::move(*v) : bj::value(bj::object{});
}

// Device keys every sign-in body ends its fixed part with.
void add_device_keys(bj::object& body) {
  body["device_name"] = nullptr;
  body["device_type"] = "desktop_app";
  body["device_fingerprint"] = na::current().to_json();
}

// POSTs a sign-in body and reads the reply; `what` names it in the malformed text.
boost::asio::awaitable<na::LoginResp> sign_in_call(SignInServices& svc, std::string path,
                                                   bj::object body, std::string_view what) {
  auto client = svc.platform();
  auto doc = co_await client.post(std::move(path), bj::value(std::move(body)));
  auto reply = util::json::read<na::LoginResp>(doc);
  if (!reply) {
    throw AppError::other(fmt::format("malformed {} response: {}", what, reply.error().text()));
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<Reply> answer_state(SignInServices& svc) {
  co_return json_reply(state_json(svc.state()));
}

boost::asio::awaitable<Reply> send_code(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<SendCodeRequest>(call);
  if (!body) co_return body.error();
  const std::string contact = std::string(util::trim(body->contact));
  if (contact.empty()) throw AppError::bad_request("contact required");
  na::SmsCodeResp resp;
  {
    auto client = svc.platform();
    na::SmsCodeRequest req{contact, "login", body->captcha_ticket, body->captcha_randstr};
    resp = co_await na::NolvaaiAuthClient::request_sms_code(client, std::move(req));
  }
  bj::object out{{"sent", resp.sent}, {"ttlSeconds", resp.ttl_seconds}};
  if (resp.dev_code) out["devCode"] = *resp.dev_code;
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> captcha_config(Call& call) {
  auto& svc = services_of(call);
  bj::value reply;
  std::optional<std::string> failure;
  try {
    auto client = svc.platform();
    auto doc = co_await client.get(std::string(na::kAccountsPrefix) + "/captcha-config");
    reply = std::move(doc.value);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log()->warn("captcha-config: platform unreachable, reporting disabled error={}", *failure);
    co_return json_reply(bj::object{{"provider", "none"}, {"enabled", false}});
  }
  bj::object out;
  const auto* obj = reply.if_object();
  const auto* provider = obj ? obj->if_contains("provider") : nullptr;
  out["provider"] = provider && provider->is_string() ? provider->as_string() : bj::string("none");
  const auto* enabled = obj ? obj->if_contains("enabled") : nullptr;
  out["enabled"] = enabled && enabled->is_bool() && enabled->as_bool();
  const auto* app_id = obj ? obj->if_contains("app_id") : nullptr;
  if (app_id && app_id->is_string()) out["appId"] = app_id->as_string();
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> check_invite(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<CheckInvitePayload>(call);
  if (!body) co_return body.error();
  const std::string code = std::string(util::trim(body->code));
  if (code.empty()) co_return json_reply(bj::object{{"valid", false}});
  bool valid = true;  // a platform that cannot answer does not block registration
  try {
    auto client = svc.platform();
    bj::value req = bj::object{{"code", code}};
    auto doc =
        co_await client.post(std::string(na::kAccountsPrefix) + "/check-invite", std::move(req));
    const auto* obj = doc.value.if_object();
    const auto* v = obj ? obj->if_contains("valid") : nullptr;
    valid = v && v->is_bool() && v->as_bool();
  } catch (const std::exception&) {
  }
  co_return json_reply(bj::object{{"valid", valid}});
}

boost::asio::awaitable<Reply> verify(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<VerifyRequest>(call);
  if (!body) co_return body.error();
  const std::string contact = std::string(util::trim(body->contact));
  const std::string code = std::string(util::trim(body->code));
  if (contact.empty() || code.empty()) throw AppError::bad_request("contact and code required");
  bj::object req{{"identity_type", "sms_code"}, {"phone", contact}, {"code", code}};
  add_device_keys(req);
  auto reply = co_await sign_in_call(svc, std::string(na::kAccountsPrefix) + "/login",
                                     std::move(req), "login");
  co_await finalize_login(svc, std::move(reply), contact, "auth::verify");
  co_return co_await answer_state(svc);
}

boost::asio::awaitable<Reply> login_password(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<LoginPasswordRequest>(call);
  if (!body) co_return body.error();
  const std::string contact = std::string(util::trim(body->contact));
  if (contact.empty()) throw AppError::bad_request("contact required");
  if (body->password.empty()) throw AppError::bad_request("password required");
  const std::string kind =
      body->identity_kind.value_or(contact.find('@') != std::string::npos ? "email" : "phone");
  bj::object req{{"identity_type", "password"},
                 {"identity_kind", kind},
                 {"identity_value", contact},
                 {"password", body->password}};
  add_device_keys(req);
  auto reply = co_await sign_in_call(svc, std::string(na::kAccountsPrefix) + "/login",
                                     std::move(req), "login");
  co_await finalize_login(svc, std::move(reply), contact, "auth::login_password");
  co_return co_await answer_state(svc);
}

boost::asio::awaitable<Reply> register_account(Call& call) {
  auto& svc = services_of(call);
  auto body = read_json_body<RegisterPayload>(call);
  if (!body) co_return body.error();
  const std::string contact = std::string(util::trim(body->contact));
  if (contact.empty()) throw AppError::bad_request("contact required");
  if (body->password.empty()) throw AppError::bad_request("password required");
  const std::string display_name = std::string(util::trim(body->display_name.value_or("")));
  const std::string invite = std::string(util::trim(body->invite_code.value_or("")));
  bj::object req{{"identity_type", body->identity_kind.value_or("phone")},
                 {"identity_value", contact},
                 {"password", body->password},
                 {"account_type", "personal"}};
  add_device_keys(req);
  req["invite_code"] = invite.empty() ? bj::value(nullptr) : bj::value(invite);
  if (!display_name.empty()) req["display_name"] = display_name;
  auto reply = co_await sign_in_call(svc, std::string(na::kAccountsPrefix) + "/register",
                                     std::move(req), "register");
  co_await finalize_login(svc, std::move(reply), contact, "auth::register");
  co_return co_await answer_state(svc);
}

boost::asio::awaitable<Reply> get_auth_state(Call& call) {
  co_return co_await answer_state(services_of(call));
}

boost::asio::awaitable<Reply> logout(Call& call) {
  auto& svc = services_of(call);
  // The platform is told while the request still carries the token; its answer does not
  // matter, the local session ends either way.
  try {
    auto client = svc.platform();
    bj::value empty = bj::object{};
    co_await client.post(std::string(na::kAccountsPrefix) + "/logout", std::move(empty));
  } catch (const std::exception&) {
  }
  co_await runtime::blocking([&] { svc.sign_out_locally(); });
  // Takes the account down, forgets the stored token and tells the front-end.
  auto unmount = svc.session->unmount();
  co_await std::move(unmount);
  co_return json_reply(bj::object{{"ok", true}});
}

// Writes `bytes` to `path` and flushes it to the device; the failing step's text.
std::expected<void, std::string> write_synced(const std::filesystem::path& path,
                                              const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", path.string(), strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? strerror(errno) : "no progress";
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", path.string(), why));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("sync {}: {}", path.string(), why));
  }
  ::close(fd);
  return {};
}

}  // namespace

SignInServices& services_of(const Call& call) {
  if (!call.state.sign_in) throw AppError::invalid_state("sign-in services are not available");
  return *call.state.sign_in;
}

std::expected<void, std::string> persist_login_for_account(const std::filesystem::path& data_dir,
                                                           const na::LoginResp& reply,
                                                           const std::string& contact) {
  namespace fs = std::filesystem;
  namespace ai = ::nolva::auth::account_index;
  ai::Index probe;
  probe.accounts.push_back(ai::AccountEntry{reply.account.id});
  // The id names a folder: refuse anything that is not a plain folder name.
  if (!probe.set_active(reply.account.id)) {
    return std::unexpected(fmt::format("set_active({}): account '{}' not in index",
                                       reply.account.id, reply.account.id));
  }
  const fs::path dir = data_dir / "accounts" / reply.account.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));

  na::AccountAuthState state;
  state.is_authenticated = true;
  state.contact = contact;
  state.account = reply.account;
  state.active_node_id = reply.node_id;
  state.token = reply.token;
  state.session_id = reply.session_id;
  state.token_expires_at = na::get_token_expiry(reply.token);
  const std::string text = na::to_pretty_json(state);
  const fs::path tmp = dir / "auth_state.json.tmp";
  const fs::path final_path = dir / "auth_state.json";
  if (auto w = write_synced(tmp, text); !w) return w;
  fs::rename(tmp, final_path, ec);
  if (ec)
    return std::unexpected(fmt::format("rename to {}: {}", final_path.string(), ec.message()));

  ai::Index index = ai::Index::load(data_dir);
  index.upsert(ai::AccountEntry{reply.account.id, contact, reply.account.display_name,
                                reply.account.account_type, util::now_ms(),
                                reply.account.avatar_url});
  if (auto r = index.set_active(reply.account.id); !r) {
    return std::unexpected(fmt::format("set_active({}): {}", reply.account.id, r.error()));
  }
  if (auto r = index.save(data_dir); !r) return std::unexpected("save index: " + r.error());
  logging::get("auth::verify")
      ->info(
          "persisted login sidecar + index update; awaiting restart to activate "
          "account_id={} account_dir={}",
          reply.account.id, dir.string());
  return {};
}

boost::asio::awaitable<void> finalize_login(SignInServices& svc, na::LoginResp reply,
                                            std::string contact, std::string source) {
  const std::filesystem::path data_dir = svc.session->data_directory();
  auto persisted = co_await runtime::blocking(
      [&] { return persist_login_for_account(data_dir, reply, contact); });
  if (!persisted) {
    log()->warn(
        "persist_login_for_account failed; user may need to re-login after restart op={} "
        "error={}",
        source, persisted.error());
  } else {
    // The account becomes the mounted one through the session functions: the id was
    // checked above, and the index names it only once its session is built.
    auto mount = svc.session->mount(reply.account.id);
    auto mounted = co_await std::move(mount);
    if (!mounted) log()->warn("mount after sign-in failed op={} error={}", source, mounted.error());
  }
  const std::string token = reply.token;
  // After the mount, which starts the new account's client signed out.
  svc.update_platform([&](platform::http::PlatformHttpClient& c) {
    c.set_token(reply.token);
    c.set_node_id(reply.node_id);
  });
  {
    const auto account = svc.session->mounted_account_id();
    co_await runtime::blocking([&] {
      auto cell = svc.manager();
      // Without any manager (a container built without one and no account mounted) the
      // session lives in the credential store until the next start mounts it.
      if (!cell) {
        cell = std::make_shared<AccountManagerCell>(
            na::AccountManager::with_db(db::DbPool::open(":memory:", db::PoolScope::Business),
                                        na::TokenStore(svc.session->credentials())));
      }
      cell->write([&](na::AccountManager& m) {
        try {
          m.set_session(std::move(reply), contact);
        } catch (const std::exception&) {
          // A credential store that cannot be reached leaves the session in memory only.
        }
        if (account && m.state().account && *account == m.state().account->id) {
          m.persist_to_db();
        }
      });
    });
  }
  if (na::is_dev_bypass_token(token)) {
    log()->info(
        "dev-bypass token detected — skipping buyer-ws / provider-ws supervisor startup "
        "(offline dev mode) op={}",
        source);
    co_return;
  }
  co_await start_all_platform_ws(svc, token);
}

boost::asio::awaitable<void> start_all_platform_ws(SignInServices& svc, std::string token) {
  (void)token;
  const std::optional<std::string> node_id = svc.state().active_node_id;
  // The realtime supervisors are not part of this build yet: every link stays dormant
  // until the next sign-in, start or account switch.
  if (!node_id) {
    log()->debug("presence: no active_node_id on session, supervisor stays dormant");
    log()->debug(
        "provider-ws: no active_node_id on session, supervisor stays dormant (waiting on "
        "backend T5.4 + nodes[] in login response)");
    co_return;
  }
  log()->debug("provider-ws: 0 bound capabilities, supervisor stays dormant node_id={}", *node_id);
}

Router routes() {
  Router r;
  r.route("POST", "/send-code", send_code);
  r.route("GET", "/captcha-config", captcha_config);
  r.route("POST", "/verify", verify);
  r.route("POST", "/login-password", login_password);
  r.route("POST", "/check-invite", check_invite);
  r.route("POST", "/register", register_account);
  r.route("POST", "/logout", logout);
  r.route("GET", "/state", get_auth_state);
  return r;
}

}  // namespace nolva::api::auth
