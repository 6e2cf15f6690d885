#include "boot/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "auth/keychain.hpp"
#include "log/logging.hpp"
#include "boot/setup.hpp"
#include "business/nolvaai/gateway/model_settings.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "observability/call_scope.hpp"
#include "observability/sink.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::boot::session {
namespace {

namespace fs = std::filesystem;
using auth::account_index::Index;
using nolva::testing::TempDir;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    observability::sink::clear();
    rt_.start();
    Index index;
    index.upsert({"a", "", "", "", 0, std::nullopt});
    index.upsert({"b", "", "", "", 0, std::nullopt});
    ASSERT_TRUE(index.set_active("a"));
    ASSERT_TRUE(index.save(dir_.path()));
    services_.credentials = store_;
    services_.call_log.flush_interval = std::chrono::milliseconds(50);
    auto config = config::AppConfig::make_default();
    config.general.data_directory = dir_.path().string();
    fs::create_directories(dir_.path() / "accounts/a");
    auto first = build_mounted_account(
        {"a", dir_.path() / "accounts/a", runtime::CancellationToken(), services_});
    ASSERT_TRUE(first) << first.error();
    app_ = state::AppState::create(config, *first);
  }
  void TearDown() override {
    for (auto& t : main_) t.join();
    rt_.stop();
    rt_.join();
    app_ = {};
    observability::sink::clear();
    EXPECT_TRUE(observability::CallLogWriter::wait_all_stopped());
  }

  // Stands in for the shell's main thread.
  RunOnMain main_thread() {
    return [this](std::function<void()> task) -> std::expected<void, std::string> {
      main_.emplace_back(std::move(task));
      return {};
    };
  }

  std::expected<void, std::string> mount(const std::string& id, RunOnMain on_main) {
    return boost::asio::co_spawn(rt_.executor(),
                                 mount_account(app_, std::move(on_main), id, services_),
                                 boost::asio::use_future)
        .get();
  }
  void unmount() {
    boost::asio::co_spawn(rt_.executor(), unmount_core(app_, services_), boost::asio::use_future)
        .get();
  }

  TempDir dir_;
  std::shared_ptr<secrets::CredentialStore> store_ = secrets::memory_credential_store();
  SessionServices services_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  state::AppState app_;
  std::vector<std::thread> main_;
};

int64_t call_rows(const db::DbPool& pool) {
  return pool.get()->query_scalar<int64_t>("SELECT COUNT(*) FROM agent_call_log").value_or(-1);
}

TEST_F(Session, AnUnknownIdIsRefusedBeforeTheSessionIsTouched) {
  const auto before = app_.mounted();
  for (const std::string id : {"zzz", "../a", "_init", ""}) {
    auto r = mount(id, main_thread());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "account '" + id + "' not in index");
  }
  EXPECT_EQ(app_.mounted(), before);
  EXPECT_FALSE(before->account_token.is_cancelled());
  EXPECT_EQ(Index::load(dir_.path()).active_id, "a");
}

TEST_F(Session, ASwitchTearsDownBuildsAndThenRecordsTheActiveId) {
  ASSERT_TRUE(setup::write_pending_auth_state(
      dir_.path(), "b", {{"isAuthenticated", true}, {"token", "tok-b"}}, *store_));
  const auto old = app_.mounted();
  const db::DbPool old_db = app_.db();
  logging::LogCapture cap;
  ASSERT_TRUE(mount("b", main_thread()));
  EXPECT_TRUE(old->account_token.is_cancelled());
  ASSERT_NE(app_.mounted(), nullptr);
  EXPECT_EQ(app_.data_dir(), (dir_.path() / "accounts/b").string());
  EXPECT_EQ(Index::load(dir_.path()).active_id, "b");
  EXPECT_TRUE(
      cap.contains("mount_account: in-place hot-swap complete account_id=b", "commands::account"));

  // Calls made now are stored in the new account's database only.
  { observability::ToolCallScope call(observability::CallerContext::unknown()); }
  EXPECT_TRUE(nolva::testing::wait_until([&] { return call_rows(app_.db()) == 1; }));
  EXPECT_EQ(call_rows(old_db), 0);
}

config::ModelInstanceConfig model_instance(std::string id, config::ModelSource mode) {
  config::ModelInstanceConfig i;
  i.id = std::move(id);
  i.model_id = "model-" + i.id;
  i.api_base = "http://127.0.0.1:9";
  i.enabled = true;
  i.mode = mode;
  return i;
}

// The mount puts the account's models.toml and cached catalogue in effect; afterwards the
// gateway sync's settings hooks and the model routes' store share one lock, so their
// racing changes all survive.
TEST_F(Session, MountAppliesTheModelSettingsAndTheSyncSharesTheirLock) {
  namespace gateway = business::nolvaai::gateway;
  const fs::path dir_b = dir_.path() / "accounts/b";
  fs::create_directories(dir_b);
  llm::account_config::AccountModelsConfig models;
  models.instances.push_back(model_instance("direct-b", config::ModelSource::Direct));
  ASSERT_TRUE(models.save(dir_b, *store_));
  ASSERT_TRUE(gateway::save_gateway_catalog(
      dir_b, "http://gw", boost::json::array{boost::json::object{{"id", "gw-only-model"}}},
      boost::json::array{}));
  ASSERT_TRUE(mount("b", main_thread()));
  auto& router = app_.llm_service->router();
  EXPECT_TRUE(router.get_instance("direct-b"));
  const auto registry = router.registry();
  EXPECT_NE(registry->find("gw-only-model"), registry->end());

  constexpr int kRounds = 30;
  const auto io = gateway_sync_context(app_, services_).io;
  std::thread sync([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto saved = io.update(dir_b, [&](gateway::AccountModelSettings& s) {
        std::erase_if(s.instances,
                      [](const auto& x) { return x.mode == config::ModelSource::Gateway; });
        s.instances.push_back(
            model_instance("gw-" + std::to_string(i), config::ModelSource::Gateway));
      });
      ASSERT_TRUE(saved) << saved.error();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const auto saved = gateway::account_model_settings(dir_b, store_, app_.llm_service)
                           ->update([&](llm::account_config::AccountModelsConfig& m) {
                             m.instances.push_back(model_instance("added-" + std::to_string(i),
                                                                  config::ModelSource::Direct));
                           });
    EXPECT_TRUE(saved.has_value());  // no ASSERT: the sync thread is joined below
  }
  sync.join();
  const auto file = llm::account_config::AccountModelsConfig::load(dir_b, *store_);
  EXPECT_EQ(file.instances.size(), kRounds + 2u);
  EXPECT_TRUE(router.get_instance("added-" + std::to_string(kRounds - 1)));
  EXPECT_TRUE(router.get_instance("gw-" + std::to_string(kRounds - 1)));
}

TEST_F(Session, AShellThatRefusesLeavesNothingMountedAndTheIndexUnchanged) {
  auto r = mount("b", [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("event loop gone"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "schedule build on main thread: event loop gone");
  EXPECT_EQ(app_.mounted(), nullptr);
  EXPECT_EQ(Index::load(dir_.path()).active_id, "a");

  // A dropped main-thread task is reported as such.
  r = mount("b", [](std::function<void()>) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "build_mounted_account oneshot dropped");
}

TEST_F(Session, UnmountSignsOutOnce) {
  auth::keychain::store_token("jwt", *store_);
  const auto old = app_.mounted();
  logging::LogCapture cap;
  unmount();
  EXPECT_EQ(app_.mounted(), nullptr);
  EXPECT_TRUE(old->account_token.is_cancelled());
  EXPECT_FALSE(Index::load(dir_.path()).active_id);
  EXPECT_EQ(auth::keychain::load_token(*store_), std::nullopt);
  EXPECT_EQ(get_active_account_id(app_), "_init");
  EXPECT_TRUE(cap.contains("unmount_core: complete"));

  unmount();
  EXPECT_TRUE(cap.contains("unmount_core: already unmounted", "commands::account"));
}

TEST_F(Session, ListAndSetActive) {
  const auto list = list_accounts(app_);
  EXPECT_EQ(list.at("active_id"), "a");
  EXPECT_EQ(list.at("accounts").as_array().size(), 2u);
  EXPECT_EQ(list.at("accounts").as_array()[0].as_object().size(), 5u) << "no avatar key";

  auto r = set_active_account(app_, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "account 'nope' not in index");
  ASSERT_TRUE(set_active_account(app_, "b"));
  EXPECT_EQ(get_active_account_id(app_), "b");
  EXPECT_EQ(app_.mounted()->account_id, "a") << "takes effect at the next start";
}

TEST(SessionStart, MountsTheActiveAccountOfTheDataDirectory) {
  observability::sink::clear();
  TempDir dir;
  Index index;
  index.upsert({"acct", "", "", "", 0, std::nullopt});
  ASSERT_TRUE(index.set_active("acct"));
  ASSERT_TRUE(index.save(dir.path()));
  auto config = config::AppConfig::make_default();
  config.general.data_directory = dir.path().string();
  SessionServices services;
  services.credentials = secrets::memory_credential_store();
  {
    auto app = start(config, services);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->data_dir(), (dir.path() / "accounts/acct").string());
    EXPECT_EQ(app->mounted()->account_id, "acct");
    EXPECT_EQ(observability::sink::current_account(), "acct");
    EXPECT_EQ(app->data_directory(), dir.path().string());
  }
  observability::sink::clear();
  EXPECT_TRUE(observability::CallLogWriter::wait_all_stopped());
}

}  // namespace
}  // namespace nolva::boot::session
