#include <gtest/gtest.h>

#include "api/token.hpp"
#include "api_fixture.hpp"

namespace nolva::api::test {
namespace {

using RouterTest = ApiTest;

TEST(TokenFromQuery, TakesTheFirstExactPairUndecoded) {
  struct Case {
    const char* query;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"token=abc", "abc"},
      {"a=1&token=abc&b=2", "abc"},
      {"token=first&token=second", "first"},
      {"token=", ""},
      {"Token=abc", std::nullopt},
      {"xtoken=abc", std::nullopt},
      {"token=a%2Db+c", "a%2Db+c"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_from_query(c.query), c.expected) << c.query;
}

TEST(TokensEqual, NeedsSameLengthAndBytes) {
  EXPECT_TRUE(tokens_equal("abcd", "abcd"));
  EXPECT_FALSE(tokens_equal("abcx", "abcd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("abcde", "abcd"));
  EXPECT_FALSE(tokens_equal("", "abcd"));
}

TEST_F(RouterTest, TokenCorsAndNotFoundMatrix) {
  start();
  const std::string good = token_;
  struct Case {
    std::string method;
    std::string path;
    net::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/api/system/health", {}, 200},
      {"OPTIONS", "/does/not/exist", {}, 200},
      {"GET", "/api/system/health", {}, 401},
      {"GET", "/api/system/health", {{"x-nolva-token", good}}, 200},
      {"GET", "/api/system/health", {{"x-nolva-token", good.substr(1)}}, 401},
      {"GET", "/api/system/health", {{"x-nolva-token", good + "0"}}, 401},
      // Outside a WebSocket upgrade the query is never consulted.
      {"GET", "/api/system/health?token=" + good, {}, 401},
      {"GET", "/no/such/path", {}, 401},
      {"GET", "/no/such/path", {{"x-nolva-token", good}}, 404},
      {"POST", "/api/system/health", {{"x-nolva-token", good}}, 405},
      {"GET", "/api/system/install-update", {{"x-nolva-token", good}}, 405},
      {"GET", "/ws", {}, 401},
      {"GET", "/ws?token=wrong", {}, 401},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, {}, c.headers, false);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(net::find_header(r.headers, "access-control-allow-origin"), "*") << c.path;
    EXPECT_EQ(net::find_header(r.headers, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "missing or invalid API token");
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(net::find_header(r.headers, "access-control-allow-methods"),
                "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(net::find_header(r.headers, "access-control-allow-headers"), "*");
    }
  }
}

TEST_F(RouterTest, EmptyTokenCellRefusesEverything) {
  state_.api_token = [] { return std::optional<std::string>(); };
  start();
  EXPECT_EQ(call("GET", "/api/system/health").status, 401);
}

TEST_F(RouterTest, BodyLimitIsPerRouteGroup) {
  start();
  const std::string at_limit(kDefaultBodyLimit, ' ');
  const std::string over_limit(kDefaultBodyLimit + 1, ' ');
  // At the limit the body is read and reaches the route (which then finds no account).
  auto read = json_call("PATCH", "/api/config", at_limit);
  EXPECT_NE(read.status, 413);
  EXPECT_EQ(json_call("PATCH", "/api/config", over_limit).status, 413);
  // The upload groups take more: the same body passes the reader and meets no route.
  EXPECT_EQ(json_call("POST", "/api/chat/none", over_limit).status, 404);
}

TEST(RouterLimits, ChosenByLongestPrefix) {
  const Router router = create_router();
  EXPECT_EQ(router.body_limit_for("/api/config"), kDefaultBodyLimit);
  EXPECT_EQ(router.body_limit_for("/api/chat"), kUploadBodyLimit);
  EXPECT_EQ(router.body_limit_for("/api/chat/send"), kUploadBodyLimit);
  EXPECT_EQ(router.body_limit_for("/api/files/x"), kUploadBodyLimit);
  EXPECT_EQ(router.body_limit_for("/api/chatter"), kDefaultBodyLimit);
  EXPECT_EQ(router.body_limit_for("/api/js-pipelines/run"), kPipelineBodyLimit);
}

}  // namespace
}  // namespace nolva::api::test
