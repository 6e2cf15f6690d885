#include "boot/run.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log/logging.hpp"
#include "boot/setup.hpp"
#include "observability/sink.hpp"
#include "shell/headless_shell.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::boot::setup {
namespace {

namespace fs = std::filesystem;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

int64_t call_log_rows(const db::DbPool& pool) {
  return pool.get()->query_scalar<int64_t>("SELECT COUNT(*) FROM agent_call_log").value_or(-1);
}

// Start-up through the headless shell, in a private data directory chosen the way a
// user would: the environment variable (by default "<tmp>/data").
struct BootEnv {
  explicit BootEnv(std::optional<fs::path> data_dir = {})
      : data_(data_dir.value_or(tmp_ / "data")), data_env_("NOLVAAI_DATA_DIR", data_.c_str()) {
    observability::sink::clear();
    options_.services.credentials = secrets::memory_credential_store();
  }
  ~BootEnv() {
    EXPECT_TRUE(stop_for_exit(manager_, std::chrono::seconds(30)));
    observability::sink::clear();
  }

  std::expected<state::AppState, std::string> boot() {
    return run(shell_, manager_, std::move(options_));
  }

  TempDir tmp_;
  fs::path data_;
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv xdg_data_{"XDG_DATA_HOME", nullptr};
  ScopedEnv data_env_;
  shell::HeadlessShell shell_;
  state::StateManager manager_;
  RunOptions options_;
};

class Boot : public ::testing::Test, protected BootEnv {};

TEST_F(Boot, OpensTheAccountAndHandsTheContainerOver) {
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();

  EXPECT_TRUE(fs::is_directory(data_ / "accounts/_init"));
  EXPECT_EQ(app->data_directory(), data_.string());
  EXPECT_EQ(app->data_dir(), (data_ / "accounts/_init").string());
  for (const db::DbPool& pool :
       {app->db(), app->rag_db(), app->queue_db(), app->site_map_db(), app->dataset_db()}) {
    EXPECT_EQ(pool.get()->query_scalar<int64_t>("SELECT 1"), 1);
  }
  EXPECT_EQ(call_log_rows(app->db()), 0);

  ASSERT_NE(manager_.get(), nullptr);
  EXPECT_EQ(manager_.get()->mounted(), app->mounted());
  EXPECT_EQ(shell_.tray_available(), true);
  EXPECT_TRUE(cap.contains("NolvaAI Agent setup complete", "app"));
  // What this build does not contain is named, not silently left out.
  EXPECT_TRUE(cap.contains("boot step skipped: service not part of this build step=48"));
  EXPECT_TRUE(cap.contains("step=26 service=orchestrator"));

  // The exit path takes the account down and its writer stops.
  const auto mounted = app->mounted();
  EXPECT_TRUE(stop_for_exit(manager_, std::chrono::seconds(30)));
  EXPECT_TRUE(mounted->account_token.is_cancelled());
  EXPECT_EQ(app->mounted(), nullptr);
}

TEST_F(Boot, TheIndexChoosesTheAccountDirectory) {
  auth::account_index::Index index;
  index.upsert({"acc-1", "", "", "", 0, std::nullopt});
  ASSERT_TRUE(index.set_active("acc-1"));
  ASSERT_TRUE(index.save(data_));
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->mounted()->account_id, "acc-1");
  EXPECT_TRUE(fs::exists(data_ / "accounts/acc-1/nolvaai.db"));
}

TEST_F(Boot, FailuresOfOptionalStepsAreLoggedAndStartUpGoesOn) {
  // No tray, and a pending sign-in that cannot be read.
  shell_.fail_tray = "no status notifier";
  fs::create_directories(data_ / "accounts/_init" / kAuthStateFile);
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(shell_.tray_available(), false);
  EXPECT_NE(manager_.get(), nullptr);
  EXPECT_TRUE(cap.contains("Failed to setup system tray"));
  EXPECT_TRUE(cap.contains("consume_pending_auth_state: read failed"));
  EXPECT_TRUE(cap.contains("NolvaAI Agent setup complete"));
}

TEST_F(Boot, TheHttpListenerIsGivenTheContainerBeforeTheHandOver) {
  std::optional<std::string> seen_dir;
  options_.serve_http = [&](const state::AppState& app) -> std::expected<uint16_t, std::string> {
    seen_dir = app.data_dir();
    EXPECT_EQ(manager_.get(), nullptr);
    return uint16_t{41000};
  };
  logging::LogCapture cap;
  ASSERT_TRUE(boot());
  EXPECT_EQ(seen_dir, (data_ / "accounts/_init").string());
  EXPECT_TRUE(cap.contains("HTTP API server ready on dynamic loopback port port=41000"));
}

// The fatal steps: each ends start-up with its own text and hands nothing over.
TEST(BootFatal, FatalStepsStopStartUp) {
  struct Case {
    std::string name;
    // Arranges the failure in the environment's temporary folder.
    std::function<std::optional<fs::path>(const fs::path& tmp)> data_dir;
    std::function<void(BootEnv&)> arrange;
    std::string error_prefix;
  };
  const auto defaults = [](const fs::path&) { return std::optional<fs::path>(); };
  const std::vector<Case> cases = {
      {"data directory",
       [](const fs::path& tmp) {
         std::ofstream(tmp / "file") << "x";
         return std::optional<fs::path>(tmp / "file/data");
       },
       [](BootEnv&) {}, "Failed to create data directory"},
      {"account directory", defaults,
       [](BootEnv& b) {
         fs::create_directories(b.data_);
         std::ofstream(b.data_ / "accounts") << "x";
       },
       "Failed to create account data dir"},
      {"account databases", defaults,
       [](BootEnv& b) { fs::create_directories(b.data_ / "accounts/_init/nolvaai.db"); }, ""},
      {"http listener", defaults,
       [](BootEnv& b) {
         b.options_.serve_http =
             [](const state::AppState&) -> std::expected<uint16_t, std::string> {
           return std::unexpected(std::string("address in use"));
         };
       },
       "HTTP server bind failed: address in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    BootEnv b(c.data_dir(outer.path()));
    c.arrange(b);
    logging::LogCapture cap;
    auto app = b.boot();
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().starts_with(c.error_prefix)) << app.error();
    EXPECT_FALSE(app.error().starts_with("open DbBundle")) << app.error();
    EXPECT_EQ(b.manager_.get(), nullptr);
    EXPECT_FALSE(cap.contains("NolvaAI Agent setup complete"));
  }
}

}  // namespace
}  // namespace nolva::boot::setup
