#include <gtest/gtest.h>

#include "secrets/credential_store.hpp"
#include "log/logging.hpp"
#include "business/nolvaai/account/client.hpp"
#include "business/nolvaai/auth/client.hpp"
#include "business/nolvaai/auth/fingerprint.hpp"
#include "business/nolvaai/auth/manager.hpp"
#include "fixture.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace nolva::business::nolvaai {
namespace {

using auth::AccountManager;
using auth::TokenStore;

class SignInTest : public platform::http::test::PlatformFixture {
 protected:
  SignInTest()
      : pool_(db::DbPool::open((dir_.path() / "nolvaai.db").string(), db::PoolScope::Business)),
        store_(nolva::secrets::memory_credential_store()) {}

  std::optional<std::string> row() {
    auto conn = pool_.get();
    return conn->query_scalar<std::string>("SELECT value FROM config WHERE key = 'auth_state'");
  }
  void put_row(const std::string& value) {
    auto conn = pool_.get();
    conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_state', ?1)", value);
  }
  AccountManager manager() { return AccountManager::with_db(pool_, TokenStore(store_)); }

  // Code request and code sign-in as the sign-in endpoints make them.
  auth::LoginResp sign_in(const platform::http::PlatformHttpClient& http) {
    const auto code =
        run(auth::NolvaaiAuthClient::request_sms_code(http, {.phone = "13800000000"}));
    EXPECT_TRUE(code.sent);
    EXPECT_TRUE(code.dev_code);
    boost::json::object body{{"phone", "13800000000"},
                             {"code", code.dev_code.value_or("")},
                             {"device_fingerprint", auth::current().to_json()}};
    const auto doc = run(http.post("/accounts/login/sms", std::move(body)));
    auto reply = util::json::read<auth::LoginResp>(doc);
    EXPECT_TRUE(reply) << reply.error().text();
    return std::move(*reply);
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_;
  std::shared_ptr<nolva::secrets::CredentialStore> store_;
};

TEST_F(SignInTest, CodeRequestBodyKeysFollowWhatIsGiven) {
  auto http = client();
  run(auth::NolvaaiAuthClient::request_sms_code(
      http, {.phone = "1", .scene = "login", .captcha_ticket = "t"}));
  run(auth::NolvaaiAuthClient::request_sms_code(
      http, {.phone = "2", .scene = "login", .captcha_ticket = "t", .captcha_randstr = "r"}));
  run(auth::NolvaaiAuthClient::request_sms_code(http, {.phone = "3"}));
  const auto seen = fake_.requests_to("/accounts/sms-code");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"phone":"1","scene":"login"})");
  EXPECT_EQ(seen[1].body,
            R"({"phone":"2","scene":"login","captcha_ticket":"t","captcha_randstr":"r"})");
  EXPECT_EQ(seen[2].body, R"({"phone":"3"})");

  fake_.fail("/accounts/sms-code", testing::fakes::Fault::ServerError, 1);
  const auto e = run_error(auth::NolvaaiAuthClient::request_sms_code(http, {.phone = "4"}));
  EXPECT_EQ(e.message(), "service unavailable");
}

TEST_F(SignInTest, SignInPersistsWithoutTokenAndRestores) {
  auto http = client();
  const auto reply = sign_in(http);
  EXPECT_FALSE(auth::is_dev_bypass_token(reply.token));
  const auto login = fake_.requests_to("/accounts/login/sms");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_NE(login[0].body.find("\"device_fingerprint\":{\"machine_code\":\"desktop:"),
            std::string::npos);

  logging::LogCapture logs;
  {
    auto m = manager();
    EXPECT_FALSE(m.state().is_authenticated);
    m.set_session(reply, "13800000000");
    EXPECT_EQ(m.state().active_node_id, "node-desktop-1");
    EXPECT_EQ(m.state().token_expires_at, auth::get_token_expiry(reply.token));
    m.persist_to_db();
  }
  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"token\":null"), std::string::npos);
  EXPECT_EQ(stored->find(reply.token), std::string::npos);
  EXPECT_EQ(store_->get(auth::kTokenAccount), reply.token);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(reply.token), std::string::npos) << r.message;
  }

  auto restored = manager();
  EXPECT_TRUE(restored.state().is_authenticated);
  EXPECT_EQ(restored.state().token, reply.token);
  EXPECT_EQ(restored.state().contact, "13800000000");
  EXPECT_TRUE(logs.contains("restored auth state from DB account=NA100001"));
}

TEST_F(SignInTest, ProfileReadMergesIntoTheSummary) {
  auto http = client();
  const auto reply = sign_in(http);
  auto m = manager();
  m.set_session(reply, "13800000000");
  http.set_token(reply.token);

  auto view = run(account::get_account(http));
  EXPECT_EQ(view.account_number, "NA100001");
  EXPECT_FALSE(m.merge_account_view(view));
  EXPECT_FALSE(row());

  fake_.update_account([](boost::json::object& a) {
    a.erase("avatarUrl");
    a["displayName"] = "Renamed";
  });
  view = run(account::get_account(http));
  EXPECT_TRUE(m.merge_account_view(view));
  EXPECT_FALSE(m.state().account->avatar_url);
  EXPECT_EQ(m.state().account->display_name, "Renamed");
  ASSERT_TRUE(row());
  EXPECT_NE(row()->find("Renamed"), std::string::npos);
  EXPECT_EQ(run(account::list_identities(http)).items.size(), 1u);
  EXPECT_EQ(run(account::get_limits(http)).max_nodes, 3);
}

TEST_F(SignInTest, UnauthorizedAfterTheSessionEnds) {
  auto http = client();
  http.set_token(sign_in(http).token);
  fake_.fail("/my/account", testing::fakes::Fault::Unauthorized, 1);
  const auto e = run_error(account::get_account(http));
  EXPECT_EQ(e.kind(), AppError::Kind::Unauthorized);
  EXPECT_EQ(e.text(), "Unauthorized: token expired");
}

TEST_F(SignInTest, DevelopmentTokensAreRecognised) {
  testing::fakes::FakePlatform dev(runtime_.executor(), {.dev_tokens = true});
  dev.start();
  platform::http::PlatformHttpClient http(dev.base_url());
  const auto code = run(auth::NolvaaiAuthClient::request_sms_code(http, {.phone = "5"}));
  const auto doc = run(http.post("/accounts/login/sms",
                                 boost::json::object{{"phone", "5"}, {"code", *code.dev_code}}));
  const auto reply = util::json::read<auth::LoginResp>(doc);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(auth::is_dev_bypass_token(reply->token));
  EXPECT_TRUE(auth::is_token_likely_valid(reply->token));
  dev.stop();
}

std::string token_with_exp(std::int64_t exp) {
  return "h." + util::base64url_encode("{\"exp\":" + std::to_string(exp) + "}", false) + ".s";
}

constexpr const char* kSummary =
    R"({"id":"a","accountNumber":"N","accountType":"t","displayName":"D"})";

TEST_F(SignInTest, RestoreEdgeCases) {
  const std::string live = token_with_exp(4102444800);
  const std::string expired = token_with_exp(1000);
  {
    logging::LogCapture logs;
    EXPECT_FALSE(manager().state().is_authenticated);
    EXPECT_TRUE(logs.records().empty());
  }
  {
    logging::LogCapture logs;
    put_row("not json");
    EXPECT_FALSE(manager().state().is_authenticated);
    EXPECT_TRUE(logs.contains("saved auth state is not in current format, forcing re-login"));
  }
  {
    logging::LogCapture logs;
    put_row(R"({"isAuthenticated":true,"account":null})");
    store_->set(auth::kTokenAccount, live);
    EXPECT_FALSE(manager().state().is_authenticated);
    EXPECT_TRUE(logs.contains("saved auth state incomplete (legacy payload?), forcing re-login"));
    EXPECT_TRUE(logs.contains("found valid token in Keychain"));
    EXPECT_EQ(store_->get(auth::kTokenAccount), live);
  }
  {
    // A legacy row that still carries its token moves the token to the credential store.
    store_->remove(auth::kTokenAccount);
    put_row(std::string(R"({"isAuthenticated":true,"account":)") + kSummary + R"(,"token":")" +
            live + "\"}");
    auto m = manager();
    EXPECT_EQ(m.state().token, live);
    EXPECT_EQ(store_->get(auth::kTokenAccount), live);
    m.persist_to_db();
    EXPECT_NE(row()->find("\"token\":null"), std::string::npos);
  }
  {
    logging::LogCapture logs;
    store_->set(auth::kTokenAccount, expired);
    put_row(std::string(R"({"isAuthenticated":true,"account":)") + kSummary + "}");
    EXPECT_FALSE(manager().state().is_authenticated);
    EXPECT_TRUE(logs.contains("auth token expired, clearing saved state"));
    EXPECT_FALSE(store_->get(auth::kTokenAccount));
    EXPECT_TRUE(row());
  }
}

TEST(DeviceFingerprint, MachineIdFallsBackInOrder) {
  nolva::testing::TempDir dir;
  util::write_file_atomic(dir.path() / "etc-machine-id", "0123abcd\n");
  auth::FingerprintSources sources;
  sources.machine_id_files = {dir.path() / "missing", dir.path() / "etc-machine-id"};
  sources.machine_info_file = dir.path() / "no-machine-info";
  auto fp = auth::compute(sources);
  EXPECT_EQ(fp.machine_code, "desktop:0123abcd");
  EXPECT_EQ(fp.device_type, "desktop_app");
  EXPECT_EQ(fp.user_agent,
            "NolvaAI-Agent-Desktop/0.2.2 (" + *fp.os_name + "; " + *fp.cpu_arch + ")");
  const auto json = fp.to_json();
  EXPECT_EQ(json.contains("mac_address"), fp.mac_address.has_value());
  EXPECT_EQ(json.at("extras").at("platform"), "linux");

  logging::LogCapture logs;
  sources.machine_id_files = {dir.path() / "missing"};
  util::write_file_atomic(dir.path() / "machine-info", "PRETTY_HOSTNAME=\"Desk One\"\n");
  sources.machine_info_file = dir.path() / "machine-info";
  fp = auth::compute(sources);
  EXPECT_TRUE(fp.machine_code.starts_with("desktop:fallback:"));
  EXPECT_EQ(fp.machine_code.size(), std::string("desktop:fallback:").size() + 32);
  EXPECT_EQ(fp.hostname, "Desk One");
  EXPECT_TRUE(logs.contains("machine identifier unavailable"));
  EXPECT_EQ(auth::current().machine_code, auth::current().machine_code);
  EXPECT_EQ(
      auth::format_mac(std::array<unsigned char, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}.data(), 6),
      "0A:1B:2C:3D:4E:5F");
}

TEST(AccountOps, EnsureDefaultBuyerIsAWrite) {
  using account::AccountOp;
  EXPECT_EQ(account::access_of(AccountOp::EnsureDefaultBuyer), account::OpAccess::Write);
  for (auto op : {AccountOp::Get, AccountOp::Identities, AccountOp::Sessions, AccountOp::ApiKeys,
                  AccountOp::Limits}) {
    EXPECT_EQ(account::access_of(op), account::OpAccess::Read);
  }
}

}  // namespace
}  // namespace nolva::business::nolvaai
