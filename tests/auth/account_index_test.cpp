#include "auth/account_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::auth::account_index {
namespace {

namespace fs = std::filesystem;
using nolva::testing::TempDir;

void write_index(const TempDir& dir, const std::string& text) {
  fs::create_directories(dir.path() / "accounts");
  util::write_file_atomic(index_path(dir.path()), text);
}

TEST(AccountIndex, FirstSaveCreatesTheFolderAndWritesTheEmptyForm) {
  TempDir dir;
  EXPECT_EQ(Index::load(dir.path()), Index{});
  ASSERT_TRUE(Index{}.save(dir.path()));
  EXPECT_EQ(util::read_file(index_path(dir.path())),
            "{\n  \"active_id\": null,\n  \"accounts\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(index_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountIndex, RoundTripKeepsOrderAndOmitsAbsentAvatar) {
  TempDir dir;
  Index index;
  index.upsert({"u2", "a@b.c", "Two", "personal", 20, std::nullopt});
  index.upsert({"u1", "+86", "One", "business", 10, "https://x/a.png"});
  ASSERT_TRUE(index.set_active("u1"));
  ASSERT_TRUE(index.save(dir.path()));

  EXPECT_EQ(util::read_file(index_path(dir.path())),
            R"({
  "active_id": "u1",
  "accounts": [
    {
      "id": "u2",
      "contact": "a@b.c",
      "display_name": "Two",
      "account_type": "personal",
      "last_login_ms": 20
    },
    {
      "id": "u1",
      "contact": "+86",
      "display_name": "One",
      "account_type": "business",
      "last_login_ms": 10,
      "avatar_url": "https://x/a.png"
    }
  ]
})");
  EXPECT_EQ(Index::load(dir.path()), index);
}

TEST(AccountIndex, ReadFormDefaultsAndIgnoresUnknownKeys) {
  TempDir dir;
  write_index(dir, R"({"accounts":[{"id":"x","extra":1}],"active_id":null,"other":true})");
  const Index index = Index::load(dir.path());
  ASSERT_EQ(index.accounts.size(), 1u);
  EXPECT_EQ(index.accounts[0], (AccountEntry{"x", "", "", "", 0, std::nullopt}));
  EXPECT_FALSE(index.active_id);

  write_index(dir, "{}");
  logging::LogCapture cap;
  EXPECT_EQ(Index::load(dir.path()), Index{});
  EXPECT_FALSE(cap.contains("index.json malformed"));
}

TEST(AccountIndex, MalformedFilesLoadEmptyWithAWarning) {
  for (const char* text : {
           R"({"accounts":[{"contact":"x"}]})",     // entry without id
           R"({"active_id":"a","active_id":"b"})",  // repeated key
           R"({"accounts":[]} trailing)",           // text after the object
           R"({"accounts":[{"id":"a","last_login_ms":1.5}]})",
       }) {
    TempDir dir;
    write_index(dir, text);
    logging::LogCapture cap;
    EXPECT_EQ(Index::load(dir.path()), Index{}) << text;
    EXPECT_TRUE(
        cap.contains("index.json malformed, falling back to empty index", "auth::account_index"))
        << text;
    EXPECT_EQ(util::read_file(index_path(dir.path())), text) << "file left as it was";
  }
}

TEST(AccountIndex, UpsertRefreshesInPlaceAndKeepsTheLatestLogin) {
  Index index;
  EXPECT_TRUE(index.upsert({"a", "c1", "A", "t", 100, "av"}));
  EXPECT_TRUE(index.upsert({"b", "c2", "B", "t", 5, std::nullopt}));
  EXPECT_FALSE(index.upsert({"a", "c1b", "A2", "t2", 0, std::nullopt}));
  EXPECT_EQ(index.accounts[0], (AccountEntry{"a", "c1b", "A2", "t2", 100, std::nullopt}));
  EXPECT_FALSE(index.upsert({"a", "c1b", "A2", "t2", 300, std::nullopt}));
  EXPECT_EQ(index.accounts[0].last_login_ms, 300);
  EXPECT_EQ(index.accounts[1].id, "b");
}

TEST(AccountIndex, SetActiveNeedsAnExactKnownSafeId) {
  Index index;
  index.upsert({"Acct", "", "", "", 0, std::nullopt});
  auto r = index.set_active("acct");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "account 'acct' not in index");
  EXPECT_FALSE(index.active_id);

  // An unsafe id is refused even when a (tampered) index lists it.
  index.accounts.push_back({"../escape", "", "", "", 0, std::nullopt});
  EXPECT_FALSE(index.set_active("../escape"));
  EXPECT_TRUE(index.set_active("Acct"));
  EXPECT_EQ(index.active_id, "Acct");
}

TEST(AccountIndex, OnlySingleSafeComponentsBecomeFolders) {
  TempDir dir;
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
        std::string("/abs"), std::string("a\\b"), std::string("a\0b", 3), std::string(kInitDir)}) {
    EXPECT_FALSE(is_safe_account_id(bad)) << bad;
    EXPECT_FALSE(account_dir(dir.path(), bad)) << bad;
  }
  for (const char* good : {"u_123", "acct-9f2", "..a", "名字"}) {
    EXPECT_TRUE(is_safe_account_id(good)) << good;
    EXPECT_EQ(*account_dir(dir.path(), good), dir.path() / "accounts" / good);
  }
}

TEST(AccountIndex, SaveReportsAnUnwritableDirectory) {
  TempDir dir;
  util::write_file_atomic(dir.path() / "accounts", "not a folder");
  EXPECT_FALSE(Index{}.save(dir.path()));
}

}  // namespace
}  // namespace nolva::auth::account_index
