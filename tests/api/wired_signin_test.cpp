// The API as the application builds it from its service container: a sign-in through
// the auth routes changes the platform client and account manager every other part of
// the process holds, and the routes that need a signed-in identity follow it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api_fixture.hpp"
#include "app/api_start.hpp"
#include "secrets/credential_store.hpp"
#include "boot/session.hpp"
#include "business/nolvaai/auth/token_store.hpp"
#include "fake_platform.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class WiredSignInTest : public ApiTest {
 protected:
  WiredSignInTest() : fake_(runtime_.executor()) {
    fake_.start();
    ::nolva::secrets::set_default_credential_store(store_);
    boot();
  }
  ~WiredSignInTest() override {
    shut_down();
    fake_.stop();
    ::nolva::secrets::set_default_credential_store(nullptr);
  }

  // Starts the application's session on the data directory and credential store the
  // test keeps, and serves the API over it.
  void boot() {
    auto config = config::AppConfig::make_default();
    config.general.data_directory = (dir_ / "data").string();
    config.platform.api_base = fake_.base_url();
    config.platform.gateway_base = fake_.base_url();
    boot::session::SessionServices services;
    services.credentials = store_;
    services.platform_guard.allowed = {boost::asio::ip::make_address("127.0.0.1")};
    auto started = boot::session::start(std::move(config), std::move(services));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
    const auto token = state_.api_token;
    state_ = app::api_state_from(
        app_, [this](std::function<void()> task) -> std::expected<void, std::string> {
          std::lock_guard lock(mu_);
          main_.emplace_back(std::move(task));
          return {};
        });
    state_.api_token = token;
    start();
  }

  // What quitting does to the session: the API stops and the mounted account is taken down;
  // the data directory and the stored credentials stay.
  void shut_down() {
    if (server_) server_->stop();
    server_.reset();
    {
      std::lock_guard lock(mu_);
      for (auto& t : main_) t.join();
      main_.clear();
    }
    if (auto mounted = app_.mounted()) {
      EXPECT_TRUE(boot::session::teardown_blocking(std::move(mounted), std::chrono::seconds(30)));
    }
  }

  struct SignedIn {
    std::string account_id;
    std::string token;
  };
  SignedIn sign_in() {
    const auto code = json_call("POST", "/api/auth/send-code", R"({"contact":"13800000000"})");
    EXPECT_EQ(code.status, 200) << code.body;
    const std::string dev_code(bj::parse(code.body).at("devCode").as_string());
    const auto verified = json_call("POST", "/api/auth/verify",
                                    R"({"contact":"13800000000","code":")" + dev_code + R"("})");
    EXPECT_EQ(verified.status, 200) << verified.body;
    const auto signed_in = bj::parse(verified.body);
    return {std::string(signed_in.at("account").at("id").as_string()),
            std::string(signed_in.at("token").as_string())};
  }

  bool signed_in() { return get_json("/api/auth/state").at("isAuthenticated").as_bool(); }

  std::optional<std::string> stored_token() const {
    return business::nolvaai::auth::TokenStore(store_).load_token();
  }

  bj::value get_json(const std::string& path) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return bj::parse(r.body);
  }

  testing::fakes::FakePlatform fake_;
  std::shared_ptr<::nolva::secrets::CredentialStore> store_ = ::nolva::secrets::memory_credential_store();
  state::AppState app_;
  std::mutex mu_;
  std::vector<std::thread> main_;
};

TEST_F(WiredSignInTest, SignInAndLogoutReachEveryRouteThroughTheProcessServices) {
  // Signed out at start: the identity routes refuse.
  EXPECT_FALSE(get_json("/api/auth/state").at("isAuthenticated").as_bool());
  const auto before = call("GET", "/api/approvals/count");
  EXPECT_EQ(before.status, 401) << before.body;
  EXPECT_NE(before.body.find("Not authenticated"), std::string::npos) << before.body;

  const auto [id, token] = sign_in();

  // The process's own cells carry the session, not copies private to the routes.
  EXPECT_EQ(app_.platform_client->copy().token(), token);
  ASSERT_NE(app_.account_manager, nullptr);
  EXPECT_TRUE(app_.account_manager->read([](const auto& m) { return m.state().is_authenticated; }));
  ASSERT_NE(app_.mounted(), nullptr);
  EXPECT_EQ(app_.mounted()->account_id, id);

  const auto state = get_json("/api/auth/state");
  EXPECT_TRUE(state.at("isAuthenticated").as_bool());
  EXPECT_EQ(state.at("account").at("id"), bj::value(id));
  EXPECT_EQ(state_.auth_view().account_id, id);
  EXPECT_EQ(call("GET", "/api/approvals/count").status, 200);
  // The account routes reach the platform with the session's bearer token.
  EXPECT_EQ(call("GET", "/api/account/profile").status, 200);
  const auto reads = fake_.requests_to("/my/account");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().header("Authorization"), "Bearer " + token);

  ASSERT_EQ(call("POST", "/api/auth/logout").status, 200);
  EXPECT_FALSE(get_json("/api/auth/state").at("isAuthenticated").as_bool());
  EXPECT_FALSE(state_.auth_view().signed_in);
  EXPECT_EQ(app_.platform_client->copy().token(), std::nullopt);
  EXPECT_EQ(call("GET", "/api/approvals/count").status, 401);
}

TEST_F(WiredSignInTest, PasswordChangeChecksTheNewPasswordAndMapsPlatformFailures) {
  const auto refused =
      json_call("POST", "/api/account/password",
                R"({"oldPassword":"correct horse","newPassword":"battery staple"})");
  EXPECT_EQ(refused.status, 401) << refused.body;
  const auto [id, token] = sign_in();

  using testing::fakes::Fault;
  struct Case {
    const char* name;
    std::string old_password;
    std::string new_password;
    std::optional<Fault> fault;
    int status;
    std::string message;
    bool reaches_platform;
  };
  const std::string current(testing::fakes::FakePlatform::kPassword);
  const Case cases[] = {
      {"too short", current, "1234567", std::nullopt, 400, "新密码至少 8 位", false},
      {"same as old", current, current, std::nullopt, 400, "新密码不能与原密码相同", false},
      {"wrong old password", "not it at all", "battery staple", std::nullopt, 400, "原密码错误",
       true},
      {"platform 401", current, "battery staple", Fault::Unauthorized, 401, "token expired", true},
      {"platform 5xx", current, "battery staple", Fault::ServerError, 500, "service unavailable",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake_.requests_to("/my/account/password").size();
    if (c.fault) fake_.fail("/my/account/password", *c.fault);
    bj::object body{{"oldPassword", c.old_password}, {"newPassword", c.new_password}};
    const auto r = json_call("POST", "/api/account/password", bj::serialize(body));
    fake_.clear_faults();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_EQ(fake_.requests_to("/my/account/password").size() > before, c.reaches_platform);
    // A refused change leaves the password and the session as they were.
    EXPECT_EQ(fake_.password(), current);
    EXPECT_TRUE(signed_in());
    EXPECT_EQ(stored_token(), token);
  }

  // The passwords go to the platform as typed, untrimmed, with the session's token.
  const auto changed =
      json_call("POST", "/api/account/password",
                R"({"oldPassword":"correct horse","newPassword":" battery staple"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(bj::parse(changed.body), (bj::object{{"ok", true}}));
  EXPECT_EQ(fake_.password(), " battery staple");
  const auto sent = fake_.requests_to("/my/account/password").back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(bj::parse(sent.body),
            (bj::object{{"old_password", current}, {"new_password", " battery staple"}}));
  // The session outlives the change.
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(stored_token(), token);
  EXPECT_EQ(app_.platform_client->copy().token(), token);
}

TEST_F(WiredSignInTest, PhoneChangeVerifiesTheCodeThenEndsTheLocalSession) {
  const auto [id, token] = sign_in();
  const std::string phone = "13900000001";
  const auto send_code = [&] {
    const auto r =
        json_call("POST", "/api/account/phone/send-code", R"({"phone":")" + phone + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(bj::parse(r.body).at("dev_code").as_string());
  };
  const auto change = [&](const std::string& code) {
    return json_call("POST", "/api/account/phone/change",
                     R"({"phone":" )" + phone + R"( ","code":")" + code + R"("})");
  };
  const std::string old_phone = fake_.phone();

  // A wrong code stops at the platform's check: nothing changes anywhere.
  auto code = send_code();
  const auto wrong = change("000000");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_NE(wrong.body.find("验证码错误"), std::string::npos) << wrong.body;
  EXPECT_TRUE(fake_.requests_to("/my/account/change-phone").empty());

  // The change itself failing keeps the session too.
  fake_.fail("/my/account/change-phone", testing::fakes::Fault::ServerError);
  const auto failed = change(code);
  fake_.clear_faults();
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(fake_.phone(), old_phone);
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(stored_token(), token);

  code = send_code();
  const auto done = change(code);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(bj::parse(done.body).at("phone"), bj::value(phone));
  EXPECT_EQ(fake_.phone(), phone);
  // The check got the trimmed number, and the change the token the check handed out.
  const auto check = fake_.requests_to("/accounts/verify-sms-code").back();
  EXPECT_EQ(bj::parse(check.body), (bj::object{{"phone", phone}, {"code", code}}));
  const auto sent = fake_.requests_to("/my/account/change-phone").back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(bj::parse(sent.body).at("verification_token").as_string().starts_with("vt-"));

  // The platform knows the account by the new number now: this session is over.
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(app_.platform_client->copy().token(), std::nullopt);
  EXPECT_EQ(call("GET", "/api/approvals/count").status, 401);
}

TEST_F(WiredSignInTest, ARestartRestoresTheSignedInSession) {
  const auto [id, token] = sign_in();
  ASSERT_EQ(stored_token(), token);

  shut_down();
  app_ = state::AppState{};
  boot();

  ASSERT_NE(app_.account_manager, nullptr);
  EXPECT_TRUE(app_.account_manager->read([](const auto& m) { return m.state().is_authenticated; }));
  EXPECT_EQ(app_.platform_client->copy().token(), token);
  ASSERT_NE(app_.mounted(), nullptr);
  EXPECT_EQ(app_.mounted()->account_id, id);
  const auto state = get_json("/api/auth/state");
  EXPECT_TRUE(state.at("isAuthenticated").as_bool());
  EXPECT_EQ(state.at("account").at("id"), bj::value(id));
  EXPECT_EQ(call("GET", "/api/approvals/count").status, 200);
  // The restored token is the one the platform sees.
  ASSERT_EQ(call("GET", "/api/account/profile").status, 200);
  EXPECT_EQ(fake_.requests_to("/my/account").back().header("Authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace nolva::api::test
