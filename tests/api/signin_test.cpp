#include <gtest/gtest.h>

#include <thread>

#include "api/auth/context.hpp"
#include "boot/account_session.hpp"
#include "state/app_state.hpp"
#include "api_fixture.hpp"
#include "auth/keychain.hpp"
#include "fake_platform.hpp"
#include "net/websocket.hpp"
#include "runtime/race.hpp"
#include "util/fs.hpp"

namespace nolva::api::test {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Socket = std::shared_ptr<net::WebSocket>;

// The API server over a container with nothing mounted, whose platform client reaches the
// fake platform on 127.0.0.1.
class SignInTest : public ApiTest {
 protected:
  SignInTest() : fake_(runtime_.executor()) {
    fake_.start();
    auto config = config::AppConfig::make_default();
    config.general.data_directory = (dir_ / "data").string();
    state::ProcessServices process;
    process.platform_client = std::make_shared<state::PlatformClientCell>(
        platform::http::PlatformHttpClient(fake_.base_url()));
    app_ = state::AppState::create(config, nullptr, process);
    boot::session::SessionServices session_services;
    session_services.credentials = store_;
    auto session = boot::session::make_account_session(
        app_, session_services,
        [this](std::function<void()> task) -> std::expected<void, std::string> {
          std::lock_guard lock(mu_);
          main_.emplace_back(std::move(task));
          return {};
        });
    auto services = std::make_shared<auth::SignInServices>(
        auth::SignInServices{session, app_.platform_client, [app = app_] {
                               if (app.account_manager) return app.account_manager;
                               const auto mounted = app.mounted();
                               return mounted ? mounted->account_manager : nullptr;
                             }});
    state_.sign_in = services;
    state_.hub = app_.ws_manager;
    state_.config = app_.config;
    start();
  }
  ~SignInTest() override {
    server_->stop();
    std::lock_guard lock(mu_);
    for (auto& t : main_) t.join();
    fake_.stop();
  }

  Socket connect() {
    auto socket = run(net::ws_connect("ws://127.0.0.1:" + std::to_string(server_->port()) +
                                      "/ws?token=" + token_));
    auto ping = [](Socket s) -> asio::awaitable<void> {
      co_await s->write_text(R"({"action":"ping"})");
    };
    run(ping(socket));
    EXPECT_EQ(next(socket), R"({"type":"pong"})");
    return socket;
  }
  std::string next(const Socket& socket) {
    auto read = [](Socket s) -> asio::awaitable<std::string> {
      auto work = s->read();
      auto frame = co_await runtime::with_timeout(std::chrono::seconds(30), std::move(work));
      if (!frame || !*frame) co_return std::string();
      co_return (*frame)->data;
    };
    return run(read(socket));
  }

  bj::object sign_in(const std::string& contact) {
    const auto code =
        json_call("POST", "/api/auth/send-code", R"({"contact":")" + contact + R"("})");
    EXPECT_EQ(code.status, 200) << code.body;
    const auto dev_code = std::string(parse_body(code).at("devCode").as_string());
    const auto verified =
        json_call("POST", "/api/auth/verify",
                  R"({"contact":")" + contact + R"(","code":")" + dev_code + R"("})");
    EXPECT_EQ(verified.status, 200) << verified.body;
    return parse_body(verified).as_object();
  }

  bj::value index_json() const {
    return bj::parse(util::read_file(dir_ / "data" / "accounts" / "index.json"));
  }

  testing::fakes::FakePlatform fake_;
  std::shared_ptr<::nolva::secrets::CredentialStore> store_ = ::nolva::secrets::memory_credential_store();
  state::AppState app_;
  std::mutex mu_;
  std::vector<std::thread> main_;
};

TEST_F(SignInTest, SignInMountsTheAccountAndLogoutTakesItDown) {
  auto ws = connect();
  const auto state = sign_in(" 13800000000 ");
  ASSERT_TRUE(state.at("isAuthenticated").as_bool());
  EXPECT_EQ(state.at("contact"), "13800000000");
  const std::string id(state.at("account").at("id").as_string());
  const std::string token(state.at("token").as_string());

  // The code request went out trimmed.
  const auto sent = fake_.requests_to("/accounts/sms-code");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bj::parse(sent[0].body).at("phone"), "13800000000");

  const auto index = index_json();
  EXPECT_EQ(index.at("active_id"), bj::value(id));
  EXPECT_EQ(index.at("accounts").as_array().at(0).at("contact"), "13800000000");
  ASSERT_NE(app_.mounted(), nullptr);
  EXPECT_EQ(app_.mounted()->account_id, id);
  EXPECT_EQ(next(ws), R"({"type":"AccountMounted","payload":{"account_id":")" + id + R"("}})");
  EXPECT_EQ(::nolva::auth::keychain::load_token(*store_), token);
  // The mount took the sign-in state file into the account's database.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "accounts" / id / "auth_state.json"));

  const auto profile = call("GET", "/api/account/profile");
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_TRUE(parse_body(profile).as_object().contains("displayName"));
  // The platform saw the new session's bearer token.
  const auto reads = fake_.requests_to("/my/account");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().header("Authorization"), "Bearer " + token);

  const auto out = call("POST", "/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(parse_body(out), bj::parse(R"({"ok":true})"));
  EXPECT_EQ(next(ws), R"({"type":"AccountUnmounted"})");
  EXPECT_EQ(::nolva::auth::keychain::load_token(*store_), std::nullopt);
  EXPECT_EQ(app_.mounted(), nullptr);
  EXPECT_TRUE(index_json().at("active_id").is_null());
  EXPECT_FALSE(parse_body(call("GET", "/api/auth/state")).at("isAuthenticated").as_bool());
  // A second logout still answers ok and changes nothing.
  EXPECT_EQ(call("POST", "/api/auth/logout").status, 200);
}

TEST_F(SignInTest, InputAndPlatformFailuresAnswerAsMapped) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // Before any session: local checks and the sign-in test come before the platform.
  const std::vector<Case> signed_out = {
      {"POST", "/api/auth/send-code", R"({"contact":"   "})", 400, "contact required"},
      {"POST", "/api/auth/verify", R"({"contact":"1","code":" "})", 400,
       "contact and code required"},
      {"POST", "/api/auth/login-password", R"({"contact":"a@b","password":""})", 400,
       "password required"},
      {"GET", "/api/account/profile", "", 401, "Not authenticated"},
      {"POST", "/api/account/avatar/presign",
       R"({"filename":"a","contentType":"text/plain","sizeBytes":0})", 401, "Not authenticated"},
  };
  for (const auto& c : signed_out) {
    const auto r = json_call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(parse_body(r).at("message"), bj::value(c.message)) << c.path;
  }
  EXPECT_TRUE(fake_.requests().empty());

  // A wrong code: the platform's refusal passes through, nothing changes locally.
  const auto wrong = json_call("POST", "/api/auth/verify", R"({"contact":"1","code":"000"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(app_.mounted(), nullptr);

  sign_in("13800000001");
  fake_.fail("/my/account", testing::fakes::Fault::Unauthorized, 1);
  EXPECT_EQ(call("GET", "/api/account/profile").status, 401);
  fake_.fail("/my/account", testing::fakes::Fault::ServerError, 1);
  EXPECT_EQ(call("GET", "/api/account/profile").status, 500);
  // The presign checks run after the sign-in test, size before type.
  const std::vector<Case> signed_in = {
      {"POST", "/api/account/avatar/presign",
       R"({"filename":"a","contentType":"text/plain","sizeBytes":5242881})", 400,
       "头像大小必须在 0–5 MB 之间"},
      {"POST", "/api/account/avatar/presign",
       R"({"filename":"a","contentType":"Image/png","sizeBytes":10})", 400, "仅允许上传图片"},
      {"PATCH", "/api/account/profile", R"({"displayName":"  "})", 400,
       "至少要传 displayName 或 avatarUrl 之一"},
      {"POST", "/api/account/password", R"({"oldPassword":"1234567","newPassword":"1234567"})", 400,
       "新密码至少 8 位"},
      {"POST", "/api/account/password", R"({"oldPassword":"12345678","newPassword":"12345678"})",
       400, "新密码不能与原密码相同"},
      {"POST", "/api/account/phone/change", R"({"phone":"139","code":"  "})", 400,
       "手机号和验证码均不可为空"},
  };
  for (const auto& c : signed_in) {
    const auto r = json_call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(parse_body(r).at("message"), bj::value(c.message)) << c.path;
  }
}

TEST_F(SignInTest, CaptchaConfigReportsDisabledWhenThePlatformFails) {
  fake_.fail("/accounts/captcha-config", testing::fakes::Fault::ServerError);
  const auto r = call("GET", "/api/auth/captcha-config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse_body(r), bj::parse(R"({"provider":"none","enabled":false})"));
}

}  // namespace
}  // namespace nolva::api::test
