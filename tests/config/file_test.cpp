#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log/logging.hpp"
#include "config/app_config.hpp"
#include "memory_store.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::config {
namespace {

namespace fs = std::filesystem;

const char* const kOverrideVars[] = {"NOLVAAI_LANGUAGE",
                                     "NOLVAAI_THEME",
                                     "NOLVAAI_DATA_DIR",
                                     "NOLVAAI_PLATFORM_API_BASE",
                                     "NOLVAAI_PLATFORM_WS_URL",
                                     "NOLVAAI_PLATFORM_PORTAL_BASE",
                                     "NOLVAAI_PLATFORM_GATEWAY_BASE",
                                     "NOLVAAI_LOG_LEVEL",
                                     "NOLVAAI_HTTP_PROXY"};

// A private home, data directory and working directory per test, no override
// variables set, and the configuration's log lines captured.
class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() {
    for (const char* v : kOverrideVars)
      cleared_.push_back(std::make_unique<nolva::testing::ScopedEnv>(v, nullptr));
    fs::create_directories(data_dir());
    fs::create_directories(tmp_ / "cwd");
    old_cwd_ = fs::current_path();
    fs::current_path(tmp_ / "cwd");
  }
  ~ConfigFile() override { fs::current_path(old_cwd_); }

  fs::path data_dir() const { return tmp_.path() / "data" / "nolvaai-agent"; }
  fs::path data_file() const { return data_dir() / "config.toml"; }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.target == "config::mod") out.push_back(r.message);
    }
    return out;
  }
  static void write(const fs::path& p, std::string_view text) { util::write_file_atomic(p, text); }

  nolva::testing::TempDir tmp_;
  nolva::testing::ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").c_str()};
  nolva::testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  std::vector<std::unique_ptr<nolva::testing::ScopedEnv>> cleared_;
  fs::path old_cwd_;
  logging::LogCapture capture_;
  testing::MemoryStore store_;
};

TEST_F(ConfigFile, NoFileGivesDefaultsAndOnlyTheResolvedLine) {
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(*cfg, AppConfig::make_default());
  EXPECT_EQ(logs(),
            std::vector<std::string>{"Config resolved api_base=" + std::string(kDefaultApiBase) +
                                     " ws_url=" + std::string(kDefaultWsUrl)});
  EXPECT_EQ(config_file_path(), data_file());
}

TEST_F(ConfigFile, OnlyTheDataDirectoryFileIsRead) {
  // A file in the folder the app is started from is never read.
  write("config.toml", "[platform]\napi_base = \"http://elsewhere.example\"\n");
  auto cwd_only = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cwd_only);
  EXPECT_EQ(cwd_only->platform.api_base, kDefaultApiBase);
  EXPECT_EQ(config_file_path(), data_file());

  write(data_file(), "[general]\nlanguage = \"from-data\"\n");
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->general.language, "from-data");
  EXPECT_EQ(cfg->general.theme, "system");
  EXPECT_EQ(cfg->platform.api_base, kDefaultApiBase);
  EXPECT_EQ(cfg->models, ModelsConfig{});
  EXPECT_EQ(logs().back().rfind("Config resolved", 0), 0u);
  EXPECT_EQ(logs()[logs().size() - 2], "Loaded config from: " + data_file().string());
}

TEST_F(ConfigFile, EmptyFileAndUnknownTablesReadAsDefaults) {
  for (const char* text : {"", "[extra]\nx = 1\n", "[general]\ntheme = \"system\"\n"}) {
    write(data_file(), text);
    auto cfg = AppConfig::load(std::nullopt, store_);
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(*cfg, AppConfig::make_default()) << text;
  }
}

TEST_F(ConfigFile, DataDirVariableDoesNotMoveTheFile) {
  const auto other = tmp_.path() / "other";
  fs::create_directories(other);
  write(other / "config.toml", "[general]\nlanguage = \"other\"\n");
  nolva::testing::ScopedEnv env("NOLVAAI_DATA_DIR", other.c_str());
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->general.language, "zh-CN");
  EXPECT_EQ(cfg->general.data_directory, other.string());
  EXPECT_EQ(config_file_path(), data_file());
}

TEST_F(ConfigFile, EnvironmentOverrides) {
  write(data_file(), "[advanced]\nlog_level = \"warn\"\nhttp_proxy = \"http://file\"\n");
  struct Case {
    const char* var;
    const char* value;
    std::function<std::optional<std::string>(const AppConfig&)> member;
  };
  const Case cases[] = {
      {"NOLVAAI_LANGUAGE", "en-US", [](auto& c) { return c.general.language; }},
      {"NOLVAAI_THEME", "", [](auto& c) { return c.general.theme; }},
      {"NOLVAAI_PLATFORM_API_BASE", "http://127.0.0.1:1",
       [](auto& c) { return c.platform.api_base; }},
      {"NOLVAAI_PLATFORM_WS_URL", "ws://x", [](auto& c) { return c.platform.ws_url; }},
      {"NOLVAAI_PLATFORM_PORTAL_BASE", "p", [](auto& c) { return c.platform.portal_base; }},
      {"NOLVAAI_PLATFORM_GATEWAY_BASE", "g", [](auto& c) { return c.platform.gateway_base; }},
      {"NOLVAAI_LOG_LEVEL", "  debug  ", [](auto& c) { return c.advanced.log_level; }},
      {"NOLVAAI_HTTP_PROXY", "", [](auto& c) { return c.advanced.http_proxy; }},
  };
  for (const auto& c : cases) {
    nolva::testing::ScopedEnv env(c.var, c.value);
    auto cfg = AppConfig::load(std::nullopt, store_);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(c.member(*cfg), std::optional<std::string>(c.value)) << c.var;
  }
  nolva::testing::ScopedEnv bad("NOLVAAI_LOG_LEVEL", "\xff\xfe");
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->advanced.log_level, "warn");
}

TEST_F(ConfigFile, LoadFailures) {
  nolva::testing::ScopedEnv env("NOLVAAI_LANGUAGE", "en-US");
  auto missing = AppConfig::load(tmp_.path() / "nope.toml", store_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->general.language, "en-US");

  write(data_file(), "[general\n");
  auto syntax = AppConfig::load(std::nullopt, store_);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 1, column ")) << syntax.error();

  write(data_file(), "[general]\nlanguage = \"\xff\"\n");
  EXPECT_EQ(AppConfig::load(std::nullopt, store_).error(), "stream did not contain valid UTF-8");

  fs::create_directories(tmp_.path() / "dir.toml");
  EXPECT_FALSE(AppConfig::load(tmp_.path() / "dir.toml", store_));
}

TEST_F(ConfigFile, CredentialsMoveToTheStore) {
  write(data_file(),
        "[[models.instances]]\nid = \"m1\"\napi_key = \"k1\"\n"
        "[[models.instances]]\nid = \"m2\"\n"
        "[browser_bridge]\ntoken = \"t1\"\n");
  store_.secrets_["model:m2"] = "k2";
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->models.instances[0].api_key, "k1");
  EXPECT_EQ(cfg->models.instances[1].api_key, "k2");
  EXPECT_EQ(cfg->browser_bridge.token, "t1");

  ASSERT_TRUE(save(*cfg, store_));
  const std::string text = util::read_file(data_file());
  EXPECT_EQ(text.find("k1"), std::string::npos);
  EXPECT_EQ(text.find("t1"), std::string::npos);
  EXPECT_NE(text.find("api_key = \"\""), std::string::npos);
  EXPECT_EQ(store_.secrets_.at("model:m1"), "k1");
  EXPECT_EQ(store_.secrets_.at(std::string(kBridgeTokenAccount)), "t1");

  auto again = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cfg);

  // A cleared key leaves the store too, so it does not come back at the next start.
  cfg->models.instances[1].api_key.clear();
  ASSERT_TRUE(save(*cfg, store_));
  EXPECT_FALSE(store_.secrets_.contains("model:m2"));
}

TEST_F(ConfigFile, SaveFailuresLeaveTheFileAsItWas) {
  AppConfig cfg;
  const auto nowhere = tmp_.path() / "missing" / "config.toml";
  EXPECT_FALSE(cfg.save(nowhere, store_));
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  write(data_file(), "# mine\n");
  cfg.advanced.request_timeout_secs = 9223372036854775808ull;
  EXPECT_EQ(cfg.save(data_file(), store_).error(), "out-of-range value for u64 type");
  EXPECT_EQ(util::read_file(data_file()), "# mine\n");

  cfg = AppConfig{};
  cfg.browser_bridge.token = "t";
  store_.broken = true;
  EXPECT_FALSE(cfg.save(data_file(), store_));
  EXPECT_EQ(util::read_file(data_file()), "# mine\n");
}

TEST_F(ConfigFile, FileThatFailedToLoadIsSetAsideNotOverwritten) {
  const std::string broken = "[general]\nlanguage = \"mine\"\nport = \n";
  write(data_file(), broken);
  ASSERT_FALSE(AppConfig::load(std::nullopt, store_));
  AppConfig cfg;  // start-up goes on with the defaults
  cfg.browser_bridge.token = "new";
  ASSERT_TRUE(save(cfg, store_));

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename().string().starts_with("config.toml.broken-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(util::read_file(kept[0]), broken);
  auto reloaded = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->browser_bridge.token, "new");
  // Only the first save sets the file aside.
  ASSERT_TRUE(save(cfg, store_));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 2);
}

TEST_F(ConfigFile, SymlinkedFileIsUpdatedInPlace) {
  const auto real = tmp_.path() / "dotfiles" / "config.toml";
  fs::create_directories(real.parent_path());
  write(real, "");
  fs::create_symlink(real, data_file());
  AppConfig cfg;
  cfg.general.language = "via-link";
  ASSERT_TRUE(cfg.save(data_file(), store_));
  EXPECT_TRUE(fs::is_symlink(data_file()));
  EXPECT_NE(util::read_file(real).find("via-link"), std::string::npos);
}

TEST_F(ConfigFile, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      AppConfig cfg;
      cfg.general.language = "lang-" + std::to_string(t);
      cfg.agents.user_dirs.assign(50, std::string(200, static_cast<char>('a' + t)));
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(cfg.save(data_file(), store_));
    });
  }
  for (auto& th : threads) th.join();
  auto cfg = AppConfig::load(std::nullopt, store_);
  ASSERT_TRUE(cfg) << cfg.error();
  const char c = cfg->general.language.back();
  EXPECT_EQ(cfg->agents.user_dirs,
            std::vector<std::string>(50, std::string(200, static_cast<char>('a' + (c - '0')))));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nolva::config
