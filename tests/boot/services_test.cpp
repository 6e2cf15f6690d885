// Start-up and account switch with the model and platform services: a signed-in account
// seeded through the files start-up reads, the fake platform and the fake model provider
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "auth/account_index.hpp"
#include "log/logging.hpp"
#include "boot/run.hpp"
#include "boot/session.hpp"
#include "db/account.hpp"
#include "fake_platform.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/account_config.hpp"
#include "observability/sink.hpp"
#include "shell/headless_shell.hpp"
#include "testing/temp_dir.hpp"
#include "util/time.hpp"

namespace nolva::boot {
namespace {

namespace fs = std::filesystem;
using business::nolvaai::auth::AccountManager;
using business::nolvaai::auth::AccountSummary;
using business::nolvaai::auth::TokenStore;
using llm::instance::ModelRole;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

int64_t llm_records(const db::DbPool& pool, const std::string& model) {
  return pool.get()
      ->query_scalar<int64_t>("SELECT COUNT(*) FROM agent_call_log WHERE model = ?1", model)
      .value_or(-1);
}

class BootServices : public ::testing::Test {
 protected:
  BootServices() {
    observability::sink::clear();
    creds_ = secrets::memory_credential_store();
    options_.services.credentials = creds_;
    options_.services.platform_guard.allowed = {boost::asio::ip::make_address("127.0.0.1")};
    platform_.start();
    provider_.fake().set_default_reply({.text = {"hello"}});
    config::AppConfig config = config::AppConfig::make_default();
    config.general.data_directory = data_.string();
    config.platform.api_base = platform_.base_url();
    config.platform.gateway_base = platform_.base_url();
    options_.config = std::move(config);
  }
  ~BootServices() override {
    EXPECT_TRUE(setup::stop_for_exit(manager_, std::chrono::seconds(30)));
    observability::sink::clear();
  }

  // An account in the index, made active, with one model instance on the fake provider
  // serving the chat role, and a stored sign-in.
  // `signed_in_as`: the account the stored sign-in names (the folder's own by default).
  void seed_account(const std::string& id, const std::string& model_id,
                    std::optional<std::string> signed_in_as = {}) {
    auto index = auth::account_index::Index::load(data_);
    index.upsert({.id = id});
    ASSERT_TRUE(index.set_active(id));
    ASSERT_TRUE(index.save(data_));
    const fs::path dir = data_ / "accounts" / id;
    fs::create_directories(dir);

    llm::account_config::AccountModelsConfig models;
    config::ModelInstanceConfig inst;
    inst.id = "inst-" + id;
    inst.name = id;
    inst.provider = "openai";
    inst.model_id = model_id;
    inst.api_base = provider_.fake().base_url() + "/v1";
    inst.api_key = "sk-test";
    inst.enabled = true;
    models.instances.push_back(inst);
    models.roles.chat.primary = inst.id;
    ASSERT_TRUE(models.save(dir, *creds_));

    const std::string token = platform_.issue_token(false, util::now_ms() / 1000 + 3600);
    platform_.accept_session_token(token);
    const db::DbBundle dbs = db::open_account_databases(dir.native());
    AccountManager manager = AccountManager::with_db(dbs.business, TokenStore(creds_));
    manager.state().is_authenticated = true;
    manager.state().account = AccountSummary{.id = signed_in_as.value_or(id)};
    manager.state().token = token;
    TokenStore(creds_).store_token(token);
    manager.persist_to_db();
  }

  std::expected<state::AppState, std::string> boot() {
    return setup::run(shell_, manager_, options_);
  }

  TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  ScopedEnv data_env_{"NOLVAAI_DATA_DIR", data_.c_str()};
  std::shared_ptr<secrets::CredentialStore> creds_;
  fakes::ProviderHarness provider_;
  nolva::testing::fakes::FakePlatform platform_{provider_.runtime().executor()};
  shell::HeadlessShell shell_;
  state::StateManager manager_;
  setup::RunOptions options_;
};

TEST_F(BootServices, TheRouterServesTheAccountsInstancesAndCallsAreRecordedForIt) {
  seed_account("acc1", "model-one");
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();

  const auto chat = app->llm_router->resolve(ModelRole::Chat);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->id, "inst-acc1");
  EXPECT_EQ(chat->model_id, "model-one");
  // The stored sign-in reached the platform client and the account manager.
  EXPECT_TRUE(app->platform_client->copy().token().has_value());
  EXPECT_TRUE(cap.contains("restored from auth state has_node=false"));
  EXPECT_TRUE(app->account_manager->read(
      [](const AccountManager& m) { return m.state().is_authenticated; }));
  EXPECT_FALSE(cap.contains("step=12 "));
  EXPECT_FALSE(cap.contains("step=13 "));
  EXPECT_FALSE(cap.contains("step=43 "));

  auto reply =
      provider_.run(app->llm_service->send(ModelRole::Chat, {llm::types::Message::user("hi")}, {}));
  ASSERT_TRUE(reply);
  const db::DbPool business = app->db();
  EXPECT_TRUE(nolva::testing::wait_until([&] { return llm_records(business, "model-one") == 1; },
                                         std::chrono::seconds(30)));
}

TEST_F(BootServices, WithThePlatformDownStartUpCompletesAndOnlyWarns) {
  seed_account("acc1", "model-one");
  platform_.stop();
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(cap.contains("NolvaAI Agent setup complete"));
  EXPECT_TRUE(nolva::testing::wait_until(
      [&] { return cap.contains("boot gateway sync 失败(离线?)"); }, std::chrono::seconds(60)));
  // The local settings stay in effect.
  EXPECT_EQ(app->llm_router->resolve(ModelRole::Chat)->id, "inst-acc1");
}

TEST_F(BootServices, TheGatewaySyncAddsGatewayInstancesAndKeepsTheRoles) {
  seed_account("acc1", "model-one");
  platform_.set_models(
      boost::json::array{boost::json::object{{"id", "gw-model"}, {"kind", "chat"}}});
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(nolva::testing::wait_until([&] { return cap.contains("boot gateway sync 完成"); },
                                         std::chrono::seconds(60)));
  const auto models =
      llm::account_config::AccountModelsConfig::load(data_ / "accounts/acc1", *creds_);
  EXPECT_GT(models.instances.size(), 1U);
  EXPECT_EQ(models.roles.chat.primary, "inst-acc1");
  for (const auto& inst : models.instances) {
    EXPECT_TRUE(app->llm_router->get_instance(inst.id).has_value()) << inst.id;
  }
}

TEST_F(BootServices, ASignInOfAnotherAccountIsWipedAtMount) {
  seed_account("acc1", "model-one", "someone-else");
  logging::LogCapture cap;
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(cap.contains("pollution detected"));
  EXPECT_FALSE(app->account_manager->read(
      [](const AccountManager& m) { return m.state().is_authenticated; }));
  EXPECT_FALSE(app->platform_client->copy().token().has_value());
  EXPECT_EQ(app->db()
                .get()
                ->query_scalar<int64_t>("SELECT COUNT(*) FROM config WHERE key = 'auth_state'")
                .value_or(-1),
            0);
}

TEST_F(BootServices, AnAccountSwitchRebuildsTheRouterForTheNewAccount) {
  seed_account("acc2", "model-two");
  seed_account("acc1", "model-one");
  auto app = boot();
  ASSERT_TRUE(app) << app.error();
  ASSERT_EQ(app->llm_router->resolve(ModelRole::Chat)->id, "inst-acc1");
  const auto router = app->llm_router;

  // Stands in for the shell's main thread.
  std::vector<std::jthread> main;
  const session::RunOnMain on_main =
      [&](std::function<void()> f) -> std::expected<void, std::string> {
    main.emplace_back(std::move(f));
    return {};
  };
  auto switched = provider_.run(session::mount_account(*app, on_main, "acc2", options_.services));
  ASSERT_TRUE(switched) << switched.error();

  EXPECT_EQ(app->llm_router, router);  // the same object, reloaded
  EXPECT_EQ(app->llm_router->resolve(ModelRole::Chat)->id, "inst-acc2");
  EXPECT_FALSE(app->llm_router->get_instance("inst-acc1").has_value());
  auto reply =
      provider_.run(app->llm_service->send(ModelRole::Chat, {llm::types::Message::user("hi")}, {}));
  ASSERT_TRUE(reply);
  const db::DbPool business = app->db();
  EXPECT_TRUE(nolva::testing::wait_until([&] { return llm_records(business, "model-two") == 1; },
                                         std::chrono::seconds(30)));
}

}  // namespace
}  // namespace nolva::boot
