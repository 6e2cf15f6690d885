#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::platform::http::test {
namespace {

using Kind = AppError::Kind;

TEST(PlatformHttpClientBase, TrailingSlashesAndProxyBypass) {
  EXPECT_EQ(PlatformHttpClient("https://api.example.test/v1///").base_url(),
            "https://api.example.test/v1");
  EXPECT_EQ(PlatformHttpClient("///").base_url(), "");
  // Only a loopback host goes direct: a loopback name elsewhere in the URL does not count.
  EXPECT_FALSE(PlatformHttpClient("https://api.test/?h=localhost").api_settings().direct);
  EXPECT_FALSE(PlatformHttpClient("https://127.0.0.1.api.test/").api_settings().direct);
  EXPECT_TRUE(PlatformHttpClient("http://LOCALHOST:9/").api_settings().direct);
  EXPECT_TRUE(PlatformHttpClient("http://127.0.0.1:9/v1").api_settings().direct);
  EXPECT_TRUE(PlatformHttpClient("http://[::1]:9/").api_settings().direct);
  // Time-outs and the redirect rule are plain settings: nothing can fail to build.
  const PlatformHttpClient c("https://api.example.test");
  EXPECT_EQ(c.api_settings().timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.external_settings().timeout, std::chrono::seconds(30));
  EXPECT_TRUE(c.external_settings().guarded_redirects);
  EXPECT_TRUE(c.external_settings().direct);
  EXPECT_FALSE(c.api_settings().direct);
}

TEST(PlatformHttpClientBase, PlatformOrigin) {
  const PlatformHttpClient c("https://API.example.test/base");
  auto origin = [&](const char* u) { return c.is_platform_origin(*boost::urls::parse_uri(u)); };
  EXPECT_TRUE(origin("https://api.example.test/other?x=1"));
  EXPECT_TRUE(origin("http://api.example.test:443/x"));  // schemes are not compared
  EXPECT_FALSE(origin("https://api.example.test:8443/x"));
  EXPECT_FALSE(origin("https://cdn.example.test/x"));
  EXPECT_FALSE(PlatformHttpClient("").is_platform_origin(*boost::urls::parse_uri("http://a/")));
}

struct ErrorCase {
  std::uint16_t status;
  const char* body;
  Kind kind;
  const char* message;
};

TEST(PlatformHttpClientErrors, FailedRepliesMapByOneRule) {
  const ErrorCase cases[] = {
      {404, R"({"error":{"message":"no such thing"}})", Kind::NotFound, "no such thing"},
      {422,
       R"({"error":{"message":"bad input","details":{"detail":[
          {"type":"missing","loc":["body","name"]},{"type":"missing","loc":["body","phone"]},
          {"type":"too_long","loc":["body","title"]}]}}})",
       Kind::BadRequest, "bad input (missing: name, phone; too_long: title)"},
      {400, R"({"error":{"details":{"detail":[{"type":"z","loc":[1]},{"loc":[]},{"type":"a"}]}}})",
       Kind::BadRequest, "a: ?; error: ?; z: ?"},
      {500, "", Kind::Other, "请求失败 (500)"},
      {502, "<html>bad gateway</html>", Kind::Other, "<html>bad gateway</html>"},
      {409, R"({"error":"taken"})", Kind::BadRequest, "taken"},
      {429, R"({"message":"slow down"})", Kind::Other, "slow down"},
      {401, R"({"error":{"code":7}})", Kind::Unauthorized, R"({"error":{"code":7}})"},
      {403, R"({"error":""})", Kind::Unauthorized, ""},
  };
  for (const auto& c : cases) {
    const auto e = PlatformHttpClient::to_app_error(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status;
  }
}

class PlatformHttpClientTest : public PlatformFixture {};

TEST_F(PlatformHttpClientTest, BearerTokenIsSentOnlyWhileSet) {
  auto http = client();
  const std::string token = fake_.issue_token(false, 4102444800);
  http.set_token(token);
  const auto doc = run(http.get("/my/account"));
  EXPECT_EQ(doc.value.at("accountNumber").as_string(), "NA100001");
  http.clear_token();
  const auto e = run_error(http.get("/my/account"));
  EXPECT_EQ(e.kind(), Kind::Unauthorized);
  EXPECT_EQ(e.message(), "invalid or expired token");
  const auto seen = fake_.requests_to("/my/account");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(seen[1].header("Authorization"));
}

TEST_F(PlatformHttpClientTest, FaultsBecomeTheirKinds) {
  auto http = client();
  http.set_token(fake_.issue_token(false, 4102444800));
  fake_.fail("/my/account", testing::fakes::Fault::Unauthorized, 1);
  EXPECT_EQ(run_error(http.get("/my/account")).kind(), Kind::Unauthorized);
  fake_.fail("/my/account", testing::fakes::Fault::ServerError, 1);
  const auto e = run_error(http.get("/my/account"));
  EXPECT_EQ(e.kind(), Kind::Other);
  EXPECT_EQ(e.text(), "service unavailable");
  EXPECT_NO_THROW(run(http.get("/my/account")));
}

TEST_F(PlatformHttpClientTest, SlowReplyWaitsUntilReleased) {
  auto http = client();
  fake_.fail("/accounts/sms-code", testing::fakes::Fault::Hang, 1);
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), http.post("/accounts/sms-code", boost::json::object{{"phone", "1"}}),
      boost::asio::use_future);
  ASSERT_TRUE(nolva::testing::wait_until([&] { return fake_.held_count() == 1; }));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake_.release_held();
  try {
    pending.get();
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), Kind::Other);
    EXPECT_EQ(e.message(), "released");
  }
}

TEST_F(PlatformHttpClientTest, SuccessfulReplyThatIsNotJsonIsAnHttpRequestError) {
  EXPECT_EQ(run_error(client().get("/files/blob")).kind(), Kind::HttpRequest);
  EXPECT_EQ(run(client().get_raw("/files/blob")), "raw bytes\n");
}

TEST_F(PlatformHttpClientTest, ExternalUrlsGoThroughTheGuardWithoutTheToken) {
  GuardOptions allow_fake;
  allow_fake.resolver = [](const std::string& host, std::uint16_t) {
    if (host != "files.fake.test") throw std::runtime_error("unknown host");
    return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
  };
  allow_fake.allowed = {boost::asio::ip::make_address("127.0.0.1")};
  // The platform on another origin, so that the fake is "outside".
  PlatformHttpClient http("https://api.platform.test", allow_fake);
  http.set_token("secret-session-token");
  const std::string port = std::to_string(fake_.port());
  EXPECT_EQ(run(http.get_raw("http://files.fake.test:" + port + "/files/blob")), "raw bytes\n");
  const auto seen = fake_.requests_to("/files/blob");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Authorization"));

  // The product guard refuses the same server, before any request is sent.
  PlatformHttpClient product("https://api.platform.test");
  const auto e = run_error(product.get_raw("http://127.0.0.1:" + port + "/files/blob"));
  EXPECT_EQ(e.kind(), Kind::Forbidden);
  EXPECT_EQ(e.message(), "禁止访问内网/保留地址: 127.0.0.1");
  EXPECT_EQ(fake_.requests_to("/files/blob").size(), 1u);
  EXPECT_EQ(run_error(product.get_raw("http://[::ffff:127.0.0.1]:" + port + "/files/blob")).kind(),
            Kind::Forbidden);
  EXPECT_EQ(run_error(product.put_external("ftp://x.test/a", "b", "text/plain")).message(),
            "禁止的 URL scheme: ftp");
}

TEST_F(PlatformHttpClientTest, RedirectToABlockedTargetIsNotFollowed) {
  GuardOptions allow_fake;
  allow_fake.resolver = [](const std::string&, std::uint16_t) {
    return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
  };
  allow_fake.allowed = {boost::asio::ip::make_address("127.0.0.1")};
  PlatformHttpClient http("https://api.platform.test", allow_fake);
  const std::string port = std::to_string(fake_.port());
  const std::string start = "http://files.fake.test:" + port + "/files/redirect?to=";
  // An allowed hop is followed (to a host name pinned to the checked address).
  EXPECT_EQ(run(http.get_raw(start + "http://cdn.fake.test:" + port + "/files/blob")),
            "raw bytes\n");
  // A blocked one ends the request with the redirect reply itself.
  const auto e = run_error(http.get_raw(start + "http://10.0.0.5/secret"));
  EXPECT_EQ(e.kind(), Kind::Other);
  EXPECT_EQ(e.message(), "请求失败 (302)");
  // A redirect chain longer than four hops ends at the fifth redirect.
  std::string chain = "http://files.fake.test:" + port + "/files/blob";
  for (int i = 0; i < 5; ++i) {
    std::string encoded;
    for (char c : chain) {
      encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                             : fmt::format("%{:02X}", c);
    }
    chain = start + encoded;
  }
  EXPECT_EQ(run_error(http.get_raw(chain)).message(), "请求失败 (302)");
}

}  // namespace
}  // namespace nolva::platform::http::test
