#pragma once

// The chat driver over a real API server, a real account database and the fake model
// provider on 127.0.0.1, with a /ws client.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../api_fixture.hpp"
#include "agent/definitions/registry.hpp"
#include "agent/run/fixture.hpp"
#include "agent/run/service_model.hpp"
#include "api/chat/driver.hpp"
#include "db/conversations.hpp"
#include "db/projects.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "net/websocket.hpp"
#include "runtime/race.hpp"
#include "testing/ws_json.hpp"

namespace nolva::api::test {

namespace bj = boost::json;
using Socket = std::shared_ptr<net::WebSocket>;
using agent::runner::testing::FnTool;

class ChatTurnTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [] { return AuthView{true, "acc1"}; };
    fake_.start();
    llm::router::RouterTables tables;
    llm::instance::ModelInstance inst;
    inst.id = "a";
    inst.model_id = "fake-model";
    inst.api_base = fake_.base_url() + "/v1";
    inst.api_key = "sk-test";
    tables.instances = {inst};
    tables.roles[llm::instance::ModelRole::Chat] = {
        "a", {}, "a", false, llm::instance::ModelRole::Chat};
    auto service = std::make_shared<llm::service::LlmService>(
        std::make_shared<llm::router::ModelRouter>(tables));

    account_ = chat::ChatAccount{state_.require_account().dbs.business, account_dir_};
    account_->cache = std::make_shared<chat::ConversationMessageCache>(
        chat::ConversationMessageCache::with_capacity(8, 50));
    account_->active = std::make_shared<agent::cancel::ActiveCancelTokens>();
    account_->tools = tools_;

    chat::ChatDeps deps;
    deps.config = std::make_shared<config::SharedConfig>(config::AppConfig::make_default());
    deps.hub = state_.hub;
    deps.auth = state_.auth;
    deps.account = [this] { return account_; };
    deps.model = std::make_shared<agent::runner::ServiceModel>(service);
    deps.definitions = agent::definition::registry::AgentDefinitionRegistry::load({});
    deps.snapshots = std::make_shared<chat::SnapshotMap>();
    service_ = std::make_shared<chat::ChatService>(deps);
    state_.chat->set(service_);
    start();
    auto conn = pool().get();
    project_ =
        db::projects::create_project_with_root(*conn, "acc1", "Demo", std::nullopt, std::nullopt)
            .id;
  }
  void TearDown() override {
    // Every turn has ended before the databases go.
    EXPECT_TRUE(testing::wait_until([&] { return running().empty(); }));
    fake_.stop();
  }

  const db::DbPool& pool() const { return account_->business; }

  std::vector<std::string> running() const {
    std::vector<std::string> out;
    for (const auto& id : started_) {
      if (account_->active->get(id)) out.push_back(id);
    }
    return out;
  }

  std::shared_ptr<FnTool> add_tool(std::string name, FnTool::Fn fn) {
    auto tool = std::make_shared<FnTool>(std::move(name), std::move(fn));
    tools_->register_tool(tool);
    return tool;
  }

  Socket connect() {
    return run(net::ws_connect("ws://127.0.0.1:" + std::to_string(server_->port()) +
                               "/ws?token=" + token_));
  }
  void send(const Socket& s, const bj::object& action) {
    testing::ws_send_json([this](auto a) { return run(std::move(a)); }, s, action);
  }
  // The next frame as JSON; null when none comes within a generous bound.
  bj::value next(const Socket& s) {
    return testing::ws_next_json([this](auto a) { return run(std::move(a)); }, s);
  }
  // Subscribed to "global" once the pong is back.
  void ready(const Socket& s) {
    send(s, {{"action", "ping"}});
    ASSERT_EQ(next(s).at("type"), "pong");
  }
  // Frames up to and including the turn's ContextWindowUpdated.
  std::vector<bj::value> frames_until_turn_end(const Socket& s) {
    std::vector<bj::value> out;
    while (true) {
      auto f = next(s);
      if (f.is_null()) {
        ADD_FAILURE() << "the turn did not end";
        return out;
      }
      out.push_back(f);
      if (f.at("type") == "ContextWindowUpdated") return out;
    }
  }

  std::vector<db::conversations::MessageRecord> rows(const std::string& conv) {
    return db::conversations::load_active_messages_window(pool(), conv, std::nullopt, 200);
  }

  // Every tool_use row has exactly one tool_result row with its call id after it.
  static void expect_well_formed(const std::vector<db::conversations::MessageRecord>& rows) {
    std::map<std::string, int> open;
    for (const auto& r : rows) {
      if (r.kind == "tool_use")
        open[std::string(bj::parse(*r.tool_use_json).at("call_id").as_string())]++;
      if (r.kind == "tool_result") {
        const std::string id(bj::parse(*r.tool_result_json).at("call_id").as_string());
        ASSERT_EQ(open[id], 1) << "result without its call: " << id;
        open[id]--;
      }
    }
    for (const auto& [id, n] : open) EXPECT_EQ(n, 0) << "call without a result: " << id;
  }

  fakes::FakeLlmProvider fake_{runtime_.executor()};
  std::shared_ptr<agent::tools::ToolRegistry> tools_ =
      std::make_shared<agent::tools::ToolRegistry>();
  std::optional<chat::ChatAccount> account_;
  std::shared_ptr<chat::ChatService> service_;
  std::string project_;
  std::vector<std::string> started_;
};

inline fakes::Reply text_then_call(std::vector<std::string> text, std::string id, std::string tool,
                                   std::string args) {
  fakes::Reply r;
  r.text = std::move(text);
  r.tool_calls.push_back(
      fakes::ScriptedToolCall{std::move(id), std::move(tool), {std::move(args)}});
  return r;
}

}  // namespace nolva::api::test
