#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/keychain.hpp"
#include "auth/persist.hpp"
#include "util/hash.hpp"

namespace nolva::auth {
using namespace ::nolva::secrets;
namespace {

std::string seg(std::string_view json) { return util::base64url_encode(json, false); }

constexpr int64_t kNow = 1'800'000'000;

struct TokenCase {
  const char* name;
  std::string token;
  bool likely_valid;
  std::optional<int64_t> expiry;
  bool dev;
};

TEST(TokenInspection, Table) {
  const std::string none_hdr = seg(R"({"alg":"NoNe","typ":"JWT"})");
  const std::string hs_hdr = seg(R"({"alg":"HS256"})");
  const TokenCase cases[] = {
      {"empty", "", false, std::nullopt, false},
      {"no dots", "abc", false, std::nullopt, false},
      {"two segments", "a.b", false, std::nullopt, false},
      {"four segments", "a.b.c.d", false, std::nullopt, false},
      {"empty payload", hs_hdr + "..sig", true, std::nullopt, false},
      {"payload not base64", hs_hdr + ".!!!.sig", true, std::nullopt, false},
      {"padded payload", hs_hdr + "." + util::base64url_encode(R"({"exp":12})", true) + ".s", true,
       std::nullopt, false},
      {"stray bits", hs_hdr + ".eyJ.sig", true, std::nullopt, false},
      {"expired", hs_hdr + "." + seg(R"({"exp":1700000000})") + ".s", false, 1700000000, false},
      {"exp is now", hs_hdr + "." + seg(R"({"exp":1800000000})") + ".s", false, kNow, false},
      {"exp next second", hs_hdr + "." + seg(R"({"exp":1800000001})") + ".s", true, kNow + 1,
       false},
      {"negative exp", hs_hdr + "." + seg(R"({"exp":-5})") + ".s", false, -5, false},
      {"float exp", hs_hdr + "." + seg(R"({"exp":1700000000.0})") + ".s", true, std::nullopt,
       false},
      {"string exp", hs_hdr + "." + seg(R"({"exp":"1700000000"})") + ".s", true, std::nullopt,
       false},
      {"exp above i64", hs_hdr + "." + seg(R"({"exp":9223372036854775808})") + ".s", true,
       std::nullopt, false},
      {"array payload", hs_hdr + "." + seg("[1]") + ".s", true, std::nullopt, false},
      {"no exp", hs_hdr + "." + seg(R"({"sub":"u"})") + ".s", true, std::nullopt, false},
      {"dev bypass", none_hdr + "." + seg(R"({"sub":"u"})") + ".dev-local", true, std::nullopt,
       true},
      {"dev bypass expired", none_hdr + "." + seg(R"({"exp":1})") + ".dev-x", false, 1, true},
      {"dev upper D", none_hdr + "." + seg("{}") + ".Dev-x", true, std::nullopt, false},
      {"dev too short", none_hdr + "." + seg("{}") + ".dev", true, std::nullopt, false},
      {"dev signing alg", hs_hdr + "." + seg("{}") + ".dev-x", true, std::nullopt, false},
      {"dev alg with space", seg(R"({"alg":"none "})") + "." + seg("{}") + ".dev-x", true,
       std::nullopt, false},
      {"dev header undecodable", "%%." + seg("{}") + ".dev-x", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persist::is_token_likely_valid(c.token, kNow), c.likely_valid) << c.name;
    EXPECT_EQ(persist::get_token_expiry(c.token), c.expiry) << c.name;
    EXPECT_EQ(persist::is_dev_bypass_token(c.token), c.dev) << c.name;
  }
}

TEST(TokenInspection, SegmentDecoding) {
  EXPECT_EQ(persist::decode_jwt_payload(seg(R"( {"a":1} )")), boost::json::parse(R"({"a":1})"));
  EXPECT_FALSE(persist::decode_jwt_payload(seg(R"({"a":1} x)")));
  EXPECT_FALSE(persist::decode_jwt_payload("e30="));  // "{}" padded
  EXPECT_TRUE(persist::decode_jwt_payload("e30"));
  EXPECT_FALSE(persist::decode_jwt_payload("e31"));  // non-zero trailing bits
}

TEST(Keychain, TokensLiveInTheCredentialStore) {
  auto store = memory_credential_store();
  EXPECT_EQ(keychain::load_token(*store), std::nullopt);
  EXPECT_NO_THROW(keychain::delete_token(*store));
  keychain::store_token("t1", *store);
  keychain::store_account_token("acct", "t2", *store);
  EXPECT_EQ(store->get("jwt_token"), "t1");
  EXPECT_EQ(keychain::load_account_token("acct", *store), "t2");
  keychain::delete_token(*store);
  EXPECT_EQ(keychain::load_token(*store), std::nullopt);
  EXPECT_EQ(keychain::load_account_token("acct", *store), "t2");
}

class FailingStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view) override { throw CredentialError("locked"); }
  void set(std::string_view, std::string_view) override { throw CredentialError("locked"); }
  void remove(std::string_view) override { throw CredentialError("locked"); }
};

TEST(Keychain, StoreFailuresAreAuthErrors) {
  FailingStore store;
  try {
    keychain::load_token(store);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Auth);
    EXPECT_EQ(e.message(), "Failed to load token: locked");
  }
  EXPECT_THROW(keychain::store_token("x", store), AppError);
  EXPECT_THROW(keychain::delete_token(store), AppError);
}

}  // namespace
}  // namespace nolva::auth
