#include <gtest/gtest.h>

#include "business/nolvaai/account/types.hpp"
#include "business/nolvaai/auth/types.hpp"
#include "util/json.hpp"

namespace nolva::business::nolvaai {
namespace {

using auth::AccountAuthState;

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto out = util::json::read_json<T>(text);
  if (!out) return std::unexpected(out.error().message);
  return std::move(*out);
}

TEST(AuthRecords, SignedOutStateAndItsWrittenForm) {
  const auto state = auth::read_auth_state(R"({"isAuthenticated":false})");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, AccountAuthState{});
  EXPECT_EQ(auth::to_compact_json(*state),
            R"({"isAuthenticated":false,"contact":"","account":null,"nodes":[],"token":null,)"
            R"("sessionId":null,"tokenExpiresAt":null})");
  EXPECT_EQ(auth::read_auth_state("{}").error(), "missing field `isAuthenticated`");
  EXPECT_TRUE(auth::read_auth_state("{\"isAuthenticated\":false}\n \r\t"));
  EXPECT_FALSE(auth::read_auth_state(R"({"isAuthenticated":false} {})"));
}

TEST(AuthRecords, SummaryAcceptsSnakeCaseAndWritesCamelCase) {
  const auto summary = read_text<auth::AccountSummary>(
      R"({"id":"a","account_number":"N1","accountType":"personal","display_name":"D",)"
      R"("avatar_url":null})");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->avatar_url);
  EXPECT_EQ(util::json::to_json_text(*summary),
            R"({"id":"a","accountNumber":"N1","accountType":"personal","displayName":"D"})");
  EXPECT_EQ(read_text<auth::AccountSummary>(
                R"({"id":"a","accountNumber":"N1","accountType":"p","displayName":"D",)"
                R"("display_name":"E"})")
                .error(),
            "duplicate field `displayName`");
}

TEST(AuthRecords, SignInAndCodeReplies) {
  const char* account =
      R"("account":{"id":"a","accountNumber":"N","accountType":"t","displayName":"D"})";
  const auto login = read_text<auth::LoginResp>(
      std::string(R"({"token":"t","session_id":"s","expires_at":"2030-01-01T00:00:00Z",)") +
      account + "}");
  ASSERT_TRUE(login) << login.error();
  EXPECT_TRUE(login->evicted_session_ids.empty());
  EXPECT_FALSE(login->node_id);
  EXPECT_EQ(
      read_text<auth::LoginResp>(std::string(R"({"token":"t","session_id":"s",)") + account + "}")
          .error(),
      "missing field `expires_at`");
  EXPECT_EQ(read_text<auth::LoginResp>(
                std::string(R"({"token":"t","session_id":"s","expires_at":5,)") + account + "}")
                .error(),
            "invalid type: integer `5`, expected a string");

  const auto code =
      read_text<auth::SmsCodeResp>(R"({"sent":true,"ttl_seconds":300,"channel":"sms"})");
  ASSERT_TRUE(code);
  EXPECT_EQ(util::json::to_json_text(*code), R"({"sent":true,"ttl_seconds":300,"channel":"sms"})");
  auto with_dev = *code;
  with_dev.dev_code = "123456";
  EXPECT_EQ(util::json::to_json_text(with_dev),
            R"({"sent":true,"ttl_seconds":300,"channel":"sms","dev_code":"123456"})");
}

TEST(AccountRecords, ProfileReadsEitherKeyFormAndWritesUtc) {
  const char* camel =
      R"({"id":"{7D3F2A9E-1B4C-4E8A-9F21-0C5D6E7F8A9B}","accountNumber":"N","accountType":"t",)"
      R"("displayName":"D","avatarUrl":null,"kycStatus":"ok","maxNodes":3,"status":"active",)"
      R"("createdAt":"2026-01-02T03:04:05+08:00","updatedAt":"2026-01-02T03:04:05.5Z","extra":1})";
  const char* snake =
      R"({"id":"7d3f2a9e1b4c4e8a9f210c5d6e7f8a9b","account_number":"N","account_type":"t",)"
      R"("display_name":"D","kyc_status":"ok","max_nodes":3,"status":"active",)"
      R"("created_at":"2026-01-01T19:04:05Z","updated_at":"2026-01-02T03:04:05.500Z"})";
  const auto a = read_text<account::AccountView>(camel);
  const auto b = read_text<account::AccountView>(snake);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const std::string written = util::json::to_json_text(*a);
  EXPECT_EQ(written, util::json::to_json_text(*b));
  EXPECT_EQ(written,
            R"({"id":"7d3f2a9e-1b4c-4e8a-9f21-0c5d6e7f8a9b","accountNumber":"N","accountType":"t",)"
            R"("displayName":"D","kycStatus":"ok","maxNodes":3,"status":"active",)"
            R"("createdAt":"2026-01-01T19:04:05.000Z","updatedAt":"2026-01-02T03:04:05.500Z"})");
  EXPECT_FALSE(read_text<account::AccountView>(std::string(snake).replace(
      std::string(snake).find("\"max_nodes\":3"), 13, "\"max_nodes\":2147483648")));
  EXPECT_FALSE(
      read_text<account::AccountView>(std::string(snake).replace(1, 4, "\"id\":\"nope\",\"x\"")));
}

TEST(AccountRecords, ListsAndDefaults) {
  EXPECT_TRUE(read_text<account::SessionList>("{}")->items.empty());
  const auto keys = read_text<account::ApiKeyList>(
      R"({"items":[{"id":"7d3f2a9e-1b4c-4e8a-9f21-0c5d6e7f8a9b","key_prefix":"gk","displayName":"k",)"
      R"("status":"active","createdAt":"2026-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(keys->items[0].scopes.is_null());
  EXPECT_FALSE(read_text<account::IdentityList>(R"({"items":[{"id":"x"}]})"));
}

}  // namespace
}  // namespace nolva::business::nolvaai
