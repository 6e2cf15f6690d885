#include "boot/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "auth/keychain.hpp"
#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::boot::setup {
namespace {

namespace fs = std::filesystem;
using auth::account_index::Index;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

// The directory variables of one test, each pointing into its own TempDir.
struct Env {
  TempDir home, xdg, data;
  ScopedEnv h{"HOME", home.path().c_str()};
  ScopedEnv x{"XDG_DATA_HOME", nullptr};
  ScopedEnv d{"NOLVAAI_DATA_DIR", nullptr};
};

TEST(DataDirectory, FollowsXdgHomeAndTheOverride) {
  auto memory = secrets::memory_credential_store();
  {
    Env e;
    const auto layout = resolve_account_layout(load_config(*memory));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->data_dir, e.home.path() / ".local/share/nolvaai-agent");
  }
  {
    Env e;
    ScopedEnv xdg("XDG_DATA_HOME", e.xdg.path().c_str());
    const auto layout = resolve_account_layout(load_config(*memory));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->data_dir, e.xdg.path() / "nolvaai-agent");
  }
  {
    Env e;
    ScopedEnv relative("XDG_DATA_HOME", "not/absolute");
    const auto layout = resolve_account_layout(load_config(*memory));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->data_dir, e.home.path() / ".local/share/nolvaai-agent");
  }
  {
    Env e;
    ScopedEnv xdg("XDG_DATA_HOME", e.xdg.path().c_str());
    const fs::path chosen = e.data.path() / "nested" / "data";
    ScopedEnv override_dir("NOLVAAI_DATA_DIR", chosen.c_str());
    const auto layout = resolve_account_layout(load_config(*memory));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->data_dir, chosen);
    EXPECT_TRUE(fs::is_directory(chosen / "accounts" / "_init"));
  }
}

TEST(LoadConfig, DamagedFileIsLoggedKeptAndRunOnDefaults) {
  auto memory = secrets::memory_credential_store();
  Env e;
  const fs::path file = e.home.path() / ".local/share/nolvaai-agent/config.toml";
  fs::create_directories(file.parent_path());
  const std::string damaged = "[platform]\napi_base = \"http://mine.example\"\nport = \n";
  util::write_file_atomic(file, damaged);
  logging::LogCapture capture;
  const auto cfg = load_config(*memory);
  EXPECT_EQ(cfg.platform.api_base, config::AppConfig::make_default().platform.api_base);
  bool named = false;
  for (const auto& r : capture.records()) {
    named |= r.level == logging::Level::err && r.message.find(file.string()) != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(util::read_file(file), damaged);
}

config::AppConfig config_at(const fs::path& data_dir) {
  auto c = config::AppConfig::make_default();
  c.general.data_directory = data_dir.string();
  return c;
}

TEST(AccountLayout, SignedOutRunsUseInit) {
  TempDir dir;
  logging::LogCapture cap;
  const auto layout = resolve_account_layout(config_at(dir.path()));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->account_id, "_init");
  EXPECT_EQ(layout->account_dir_text, (dir.path() / "accounts/_init").string());
  EXPECT_TRUE(
      cap.contains("boot resolved account-scoped data dir account_id=_init", "boot::setup"));
}

TEST(AccountLayout, TheActiveAccountGetsItsFolder) {
  TempDir dir;
  Index index;
  index.upsert({"acct-1", "", "", "", 0, std::nullopt});
  ASSERT_TRUE(index.set_active("acct-1"));
  ASSERT_TRUE(index.save(dir.path()));
  const auto layout = resolve_account_layout(config_at(dir.path()));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->account_id, "acct-1");
  EXPECT_TRUE(fs::is_directory(dir.path() / "accounts/acct-1"));
}

TEST(AccountLayout, AnUnsafeActiveIdNeverBecomesAPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "accounts");
  util::write_file_atomic(dir.path() / "accounts/index.json",
                          R"({"active_id":"../../outside","accounts":[{"id":"../../outside"}]})");
  logging::LogCapture cap;
  const auto layout = resolve_account_layout(config_at(dir.path()));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->account_id, "_init");
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_TRUE(cap.contains("not a valid folder name"));
}

TEST(AccountLayout, AnUncreatableDataDirectoryStopsStartUp) {
  TempDir dir;
  util::write_file_atomic(dir.path() / "file", "x");
  const auto layout = resolve_account_layout(config_at(dir.path() / "file" / "data"));
  ASSERT_FALSE(layout);
  EXPECT_TRUE(layout.error().starts_with("Failed to create data directory '")) << layout.error();
}

TEST(LegacyLayout, ShelvesExistingEntriesOnce) {
  TempDir dir;
  for (const char* name : {"nolvaai.db", "rag.db-wal", "agents/a.json", "unrelated.txt"}) {
    fs::create_directories((dir.path() / name).parent_path());
    util::write_file_atomic(dir.path() / name, "x");
  }
  logging::LogCapture cap;
  ASSERT_TRUE(resolve_account_layout(config_at(dir.path())));
  EXPECT_TRUE(cap.contains("moved=3"));
  EXPECT_FALSE(fs::exists(dir.path() / "nolvaai.db"));
  EXPECT_TRUE(fs::exists(dir.path() / "unrelated.txt"));
  int stashes = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("_legacy_")) {
      ++stashes;
      EXPECT_TRUE(fs::exists(e.path() / "agents/a.json"));
    }
  }
  EXPECT_EQ(stashes, 1);

  // "accounts" now exists: a later old-style file stays where it is.
  util::write_file_atomic(dir.path() / "nolvaai.db", "x");
  shelve_legacy_layout_if_present(dir.path());
  EXPECT_TRUE(fs::exists(dir.path() / "nolvaai.db"));
}

class PendingSignIn : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path account_dir_ = dir_.path() / "accounts" / "acct-7";
  std::shared_ptr<secrets::CredentialStore> store_ = secrets::memory_credential_store();
  db::DbPool business_ = [this] {
    fs::create_directories(account_dir_);
    return db::DbPool::open((account_dir_ / "nolvaai.db").string(), db::PoolScope::Business);
  }();

  std::optional<std::string> stored() {
    auto conn = business_.get();
    return conn->query_scalar<std::string>("SELECT value FROM config WHERE key = 'auth_state'");
  }
};

TEST_F(PendingSignIn, TheTokenGoesToTheCredentialStoreAndTheRestToTheDatabase) {
  boost::json::object state{
      {"isAuthenticated", true}, {"token", "secret.jwt.text"}, {"sessionId", "s1"}};
  ASSERT_TRUE(write_pending_auth_state(dir_.path(), "acct-7", state, *store_));
  const fs::path sidecar = account_dir_ / kAuthStateFile;
  struct stat st {};
  ASSERT_EQ(::stat(sidecar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = util::read_file(sidecar);
  EXPECT_EQ(text.find("secret.jwt.text"), std::string::npos);
  EXPECT_EQ(text,
            "{\n  \"isAuthenticated\": true,\n  \"token\": null,\n  \"sessionId\": \"s1\"\n}");
  EXPECT_EQ(auth::keychain::load_account_token("acct-7", *store_), "secret.jwt.text");

  logging::LogCapture cap;
  consume_pending_auth_state(account_dir_, business_, *store_);
  EXPECT_EQ(stored(), text);
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_TRUE(cap.contains("consume_pending_auth_state: hot session restored from sidecar → DB"));
}

TEST_F(PendingSignIn, AnOlderSidecarWithATokenIsStrippedOnTheWayIn) {
  util::write_file_atomic(account_dir_ / kAuthStateFile, R"({"token":"t-123","contact":"c"})");
  consume_pending_auth_state(account_dir_, business_, *store_);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->find("t-123"), std::string::npos);
  EXPECT_EQ(auth::keychain::load_account_token("acct-7", *store_), "t-123");
}

class RefusingStore : public secrets::CredentialStore {
 public:
  std::optional<std::string> get(std::string_view) override { return std::nullopt; }
  void set(std::string_view, std::string_view) override { throw secrets::CredentialError("locked"); }
  void remove(std::string_view) override {}
};

TEST_F(PendingSignIn, ATokenTheStoreRefusesNeverReachesTheDatabase) {
  util::write_file_atomic(account_dir_ / kAuthStateFile, R"({"token":"t-9"})");
  RefusingStore refusing;
  logging::LogCapture cap;
  consume_pending_auth_state(account_dir_, business_, refusing);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(fs::exists(account_dir_ / kAuthStateFile));
  EXPECT_TRUE(
      cap.contains("leaving sidecar in place error=Auth error: Failed to store token: locked"));
  EXPECT_FALSE(write_pending_auth_state(dir_.path(), "acct-8", {{"token", "t"}}, refusing));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts/acct-8" / kAuthStateFile));
}

TEST_F(PendingSignIn, TextThatIsNotJsonIsStoredUnchanged) {
  util::write_file_atomic(account_dir_ / kAuthStateFile, "not json");
  consume_pending_auth_state(account_dir_, business_, *store_);
  EXPECT_EQ(stored(), "not json");
}

TEST_F(PendingSignIn, AFailedInsertLeavesTheSidecar) {
  util::write_file_atomic(account_dir_ / kAuthStateFile, "{}");
  business_.get()->exec("DROP TABLE config");
  logging::LogCapture cap;
  consume_pending_auth_state(account_dir_, business_, *store_);
  EXPECT_TRUE(fs::exists(account_dir_ / kAuthStateFile));
  EXPECT_TRUE(cap.contains(
      "consume_pending_auth_state: INSERT into config failed; leaving sidecar in place"));
}

TEST_F(PendingSignIn, NoSidecarIsSilentAndUnsafeIdsAreRefused) {
  logging::LogCapture cap;
  consume_pending_auth_state(account_dir_, business_, *store_);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(cap.contains("consume_pending_auth_state"));
  EXPECT_FALSE(write_pending_auth_state(dir_.path(), "../x", {}, *store_));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

}  // namespace
}  // namespace nolva::boot::setup
