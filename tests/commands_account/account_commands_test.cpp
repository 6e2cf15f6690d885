#include "commands/account/account_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "../app/command_harness.hpp"
#include "auth/keychain.hpp"
#include "boot/account_session.hpp"
#include "boot/run.hpp"
#include "observability/sink.hpp"

namespace nolva::commands::account {
namespace {

namespace fs = std::filesystem;
using auth::account_index::Index;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

// A booted process with two known accounts, "a" active, and the account commands
// registered the way the application registers them.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    observability::sink::clear();
    Index index;
    index.upsert({"a", "a@example.com", "A", "buyer", 1, std::nullopt});
    index.upsert({"b", "b@example.com", "B", "buyer", 2, std::nullopt});
    ASSERT_TRUE(index.set_active("a"));
    ASSERT_TRUE(index.save(data_));
    services_.credentials = store_;
    services_.call_log.flush_interval = std::chrono::milliseconds(20);
    register_commands(h_.registry,
                      AccountSources{[this] {
                                       return boot::session::make_account_session(
                                           manager_->require(), services_,
                                           [this](std::function<void()> task) {
                                             return h_.shell.run_on_main(std::move(task));
                                           });
                                     },
                                     [this] { ++restarts_; }});
  }
  void TearDown() override {
    EXPECT_TRUE(boot::setup::stop_for_exit(*manager_, std::chrono::seconds(30)));
    observability::sink::clear();
  }

  void boot() {
    boot::setup::RunOptions options;
    options.services = services_;
    auto app = boot::setup::run(h_.shell, *manager_, std::move(options));
    ASSERT_TRUE(app) << app.error();
  }
  const state::AppState& app() const { return manager_->require(); }

  TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_env_{"NOLVAAI_DATA_DIR", data_.c_str()};
  std::shared_ptr<secrets::CredentialStore> store_ = secrets::memory_credential_store();
  boot::session::SessionServices services_;
  std::shared_ptr<state::StateManager> manager_ = std::make_shared<state::StateManager>();
  nolva::testing::CommandHarness h_;
  int restarts_ = 0;
};

// The next UI event already published, as its JSON text, or "<none>".
std::string ui_event(ws::Receiver& receiver) {
  auto m = receiver.try_receive();
  return m ? m->to_json_text() : "<none>";
}

TEST_F(AccountCommands, AnswerThatTheStateIsNotReadyBeforeTheHandOver) {
  for (const char* name : {"list_accounts", "get_active_account_id", "unmount_account"}) {
    EXPECT_EQ(h_.call(name), "err:application state is not ready yet") << name;
  }
}

TEST_F(AccountCommands, ListAndActiveIdReadTheIndex) {
  boot();
  const auto listed = h_.call("list_accounts");
  ASSERT_TRUE(listed.starts_with("ok:")) << listed;
  const auto v = boost::json::parse(listed.substr(3)).as_object();
  EXPECT_EQ(v.at("active_id"), "a");
  ASSERT_EQ(v.at("accounts").as_array().size(), 2u);
  EXPECT_EQ(v.at("accounts").as_array()[1].at("id"), "b");
  EXPECT_EQ(h_.call("get_active_account_id"), R"(ok:"a")");

  // set_active_account only changes the index; the mounted session stays.
  const auto before = app().mounted();
  EXPECT_EQ(h_.call("set_active_account", R"({"id":"zzz"})"), "err:account 'zzz' not in index");
  EXPECT_EQ(h_.call("set_active_account", R"({"id":"b"})"), "ok:null");
  EXPECT_EQ(h_.call("get_active_account_id"), R"(ok:"b")");
  EXPECT_EQ(app().mounted(), before);
}

TEST_F(AccountCommands, SwitchAndUnmountInOrder) {
  boot();
  const auto first = app().mounted();
  ASSERT_EQ(first->account_id, "a");

  // A refused id leaves the running account alone.
  for (const char* bad : {R"({"accountId":"../b"})", R"({"accountId":"nobody"})"}) {
    EXPECT_TRUE(h_.call("mount_account", bad).starts_with("err:account '")) << bad;
  }
  EXPECT_EQ(app().mounted(), first);
  EXPECT_FALSE(first->account_token.is_cancelled());

  // a → b: the old session is cancelled, the new one is stored and recorded.
  auto ui = app().ws_manager->subscribe("global");
  EXPECT_EQ(h_.call("mount_account", R"({"accountId":"b"})"), "ok:null");
  EXPECT_EQ(ui_event(ui), R"({"type":"AccountMounted","payload":{"account_id":"b"}})");
  EXPECT_TRUE(first->account_token.is_cancelled());
  ASSERT_NE(app().mounted(), nullptr);
  EXPECT_EQ(app().mounted()->account_id, "b");
  EXPECT_EQ(app().data_dir(), (data_ / "accounts/b").string());
  EXPECT_EQ(h_.call("get_active_account_id"), R"(ok:"b")");
  EXPECT_EQ(app().db().get()->query_scalar<int64_t>("SELECT COUNT(*) FROM agent_call_log"), 0);

  // Sign-out: nothing mounted, no active id; a second one is harmless.
  auth::keychain::store_account_token("b", "tok-b", *store_);
  const auto second = app().mounted();
  EXPECT_EQ(h_.call("unmount_account"), "ok:null");
  EXPECT_EQ(app().mounted(), nullptr);
  EXPECT_TRUE(second->account_token.is_cancelled());
  EXPECT_EQ(auth::keychain::load_account_token("b", *store_), std::nullopt);
  EXPECT_EQ(h_.call("get_active_account_id"), R"(ok:"_init")");
  EXPECT_EQ(ui_event(ui), R"({"type":"AccountUnmounted"})");
  EXPECT_EQ(h_.call("unmount_account"), "ok:null");
  EXPECT_EQ(ui_event(ui), "<none>");

  // A shell that no longer takes main-thread work: reported, nothing mounted.
  h_.shell.fail_run_on_main = true;
  EXPECT_EQ(h_.call("mount_account", R"({"accountId":"a"})"),
            "err:schedule build on main thread: event loop is not running");
  EXPECT_EQ(app().mounted(), nullptr);
  EXPECT_EQ(ui_event(ui), "<none>");

  // From the empty slot a mount needs no teardown.
  h_.shell.fail_run_on_main = false;
  EXPECT_EQ(h_.call("mount_account", R"({"accountId":"a"})"), "ok:null");
  EXPECT_EQ(app().mounted()->account_id, "a");
  EXPECT_EQ(h_.call("get_active_account_id"), R"(ok:"a")");
}

TEST_F(AccountCommands, RestartLetsTheExitPolicyThroughFirst) {
  EXPECT_EQ(h_.call("request_restart"), "ok:null");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(h_.shell.restarts(), 1);
}

}  // namespace
}  // namespace nolva::commands::account
