// The API as the application builds it from its service container: a sign-in through
// the auth routes changes the platform client and account manager every other part of
// the process holds, and the routes that need a signed-in identity follow it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api_fixture.hpp"
#include "app/api_start.hpp"
#include "auth/credential_store.hpp"
#include "boot/session.hpp"
#include "fake_platform.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class WiredSignInTest : public ApiTest {
 protected:
  WiredSignInTest() : fake_(runtime_.executor()) {
    fake_.start();
    ::nolva::auth::set_default_credential_store(store_);
    auto config = config::AppConfig::make_default();
    config.general.data_directory = (dir_ / "data").string();
    config.platform.api_base = fake_.base_url();
    config.platform.gateway_base = fake_.base_url();
    boot::session::SessionServices services;
    services.credentials = store_;
    services.platform_guard.allowed = {boost::asio::ip::make_address("127.0.0.1")};
    auto started = boot::session::start(std::move(config), std::move(services));
    EXPECT_TRUE(started) << (started ? "" : started.error());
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
  ~WiredSignInTest() override {
    server_->stop();
    {
      std::lock_guard lock(mu_);
      for (auto& t : main_) t.join();
    }
    if (const auto mounted = app_.mounted()) boot::session::teardown(*mounted);
    fake_.stop();
    ::nolva::auth::set_default_credential_store(nullptr);
  }

  bj::value get_json(const std::string& path) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return bj::parse(r.body);
  }

  testing::fakes::FakePlatform fake_;
  std::shared_ptr<::nolva::auth::CredentialStore> store_ = ::nolva::auth::memory_credential_store();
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

  const auto code = json_call("POST", "/api/auth/send-code", R"({"contact":"13800000000"})");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string dev_code(bj::parse(code.body).at("devCode").as_string());
  const auto verified = json_call("POST", "/api/auth/verify",
                                  R"({"contact":"13800000000","code":")" + dev_code + R"("})");
  ASSERT_EQ(verified.status, 200) << verified.body;
  const auto signed_in = bj::parse(verified.body);
  const std::string id(signed_in.at("account").at("id").as_string());
  const std::string token(signed_in.at("token").as_string());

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

}  // namespace
}  // namespace nolva::api::test
