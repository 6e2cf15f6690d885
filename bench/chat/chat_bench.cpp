// The chat event bridge between a run and the front-end: how long an event the run
// publishes (a streamed token) takes to reach a /ws client as "AgentEvent", and how many
// streamed tokens per second the bridge carries to the socket; plus a whole turn from
// "chat.send" to its first streamed token against a zero-latency fake provider.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "agent/definitions/registry.hpp"
#include "agent/run/service_model.hpp"
#include "api/chat/driver.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "db/account.hpp"
#include "db/conversations.hpp"
#include "db/projects.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "util/ids.hpp"

namespace {

using namespace nolva;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using agent::message::AgentMessage;

constexpr std::string_view kConversation = "ses_bench0001";

// A real API server with a /ws client subscribed to "global" and an account database.
struct Rig {
  runtime::Runtime rt{runtime::RuntimeOptions{4, 4}};
  fs::path dir = fs::temp_directory_path() / ("chat-bench-" + util::uuid_v4());
  std::string token = util::uuid_v4();
  std::optional<db::DbBundle> dbs;
  api::ApiState state;
  std::unique_ptr<api::ApiServer> server;
  std::shared_ptr<net::WebSocket> socket;

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  Rig() {
    rt.start();
    fs::create_directories(dir);
    dbs = db::open_account_databases(dir.string());
    db::conversations::upsert_chat_conversation_with_kind(dbs->business, kConversation, "acc",
                                                          std::nullopt);
    state.api_token = [t = token]() -> std::optional<std::string> { return t; };
    state.auth = [] { return api::AuthView{true, "acc"}; };
  }
  void serve() {
    server = std::make_unique<api::ApiServer>(rt.executor(), state, api::create_router());
    socket = run(
        net::ws_connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws?token=" + token));
    send(R"({"action":"ping"})");
    read();  // the pong: from here on the connection receives "global"
  }
  ~Rig() {
    socket.reset();
    server->stop();
    server.reset();
    rt.stop();
    dbs.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void send(std::string text) {
    auto op = [](std::shared_ptr<net::WebSocket> s, std::string t) -> asio::awaitable<void> {
      co_await s->write_text(std::move(t));
    };
    run(op(socket, std::move(text)));
  }
  std::string read() {
    auto op = [](std::shared_ptr<net::WebSocket> s) -> asio::awaitable<std::string> {
      auto frame = co_await s->read();
      co_return frame ? frame->data : std::string();
    };
    return run(op(socket));
  }
  // Reads `n` frames inside one task, without a hand-off to the caller per frame.
  std::size_t read_n(int n) {
    auto op = [](std::shared_ptr<net::WebSocket> s, int n) -> asio::awaitable<std::size_t> {
      std::size_t bytes = 0;
      for (int i = 0; i < n; ++i) {
        auto frame = co_await s->read();
        if (!frame) break;
        bytes += frame->data.size();
      }
      co_return bytes;
    };
    return run(op(socket, n));
  }
};

// A run's event sinks with the chat bridge attached, as the driver wires them.
struct BridgedRun {
  agent::runner::RunEvents events;
  runtime::CancellationToken done;
  explicit BridgedRun(Rig& rig) {
    runtime::spawn(
        rig.rt.executor(),
        api::chat::bridge_events(api::chat::BridgeTarget{rig.dbs->business, nullptr,
                                                         std::string(kConversation), rig.state.hub},
                                 events.add_lossless(), done),
        "bench bridge");
  }
  ~BridgedRun() {
    events.close();
    while (!done.is_cancelled()) std::this_thread::yield();
  }
};

void BM_TokenToAgentEventOnSocket(benchmark::State& st) {
  Rig rig;
  rig.serve();
  BridgedRun run(rig);
  for (auto _ : st) {
    run.events.publish(AgentMessage{agent::message::ContentDelta{"token"}});
    benchmark::DoNotOptimize(rig.read());
  }
}
BENCHMARK(BM_TokenToAgentEventOnSocket)->UseRealTime();

void BM_StreamedTokensThroughBridge(benchmark::State& st) {
  // Below the hub's 256-message ring, so no frame is dropped for lag.
  constexpr int kBurst = 128;
  Rig rig;
  rig.serve();
  BridgedRun run(rig);
  for (auto _ : st) {
    for (int i = 0; i < kBurst; ++i) {
      run.events.publish(AgentMessage{agent::message::ContentDelta{"tok "}});
    }
    benchmark::DoNotOptimize(rig.read_n(kBurst));
  }
  st.SetItemsProcessed(st.iterations() * kBurst);
}
BENCHMARK(BM_StreamedTokensThroughBridge)->UseRealTime();

// A whole turn of a new conversation: "chat.send" to the first streamed token on
// the socket (set-up, history, stored user message, model call), then the rest of the
// turn outside the timing.
void BM_ChatSendToFirstAgentEvent(benchmark::State& st) {
  Rig rig;
  fakes::FakeLlmProvider provider(rig.rt.executor());
  provider.start();
  provider.set_default_reply(fakes::Reply::text_reply({"first ", "second"}));
  llm::router::RouterTables tables;
  llm::instance::ModelInstance inst;
  inst.id = "a";
  inst.model_id = "fake-model";
  inst.api_base = provider.base_url() + "/v1";
  inst.api_key = "sk-bench";
  tables.instances = {inst};
  tables.roles[llm::instance::ModelRole::Chat] = {
      "a", {}, "a", false, llm::instance::ModelRole::Chat};
  auto service = std::make_shared<llm::service::LlmService>(
      std::make_shared<llm::router::ModelRouter>(tables));
  api::chat::ChatAccount account{rig.dbs->business, rig.dir.string()};
  account.active = std::make_shared<agent::cancel::ActiveCancelTokens>();
  account.tools = std::make_shared<agent::tools::ToolRegistry>();
  api::chat::ChatDeps deps;
  deps.config = std::make_shared<config::SharedConfig>(config::AppConfig::make_default());
  deps.hub = rig.state.hub;
  deps.auth = rig.state.auth;
  deps.account = [account] { return account; };
  deps.model = std::make_shared<agent::runner::ServiceModel>(service);
  deps.definitions = agent::definition::registry::AgentDefinitionRegistry::load({});
  deps.snapshots = std::make_shared<api::chat::SnapshotMap>();
  rig.state.chat->set(std::make_shared<api::chat::ChatService>(deps));
  rig.serve();
  auto conn = rig.dbs->business.get();
  const auto project =
      db::projects::create_project_with_root(*conn, "acc", "Bench", std::nullopt, std::nullopt);
  // A new conversation each time, so every turn sends the same request to the provider.
  const std::string send = bj::serialize(bj::object{
      {"action", "chat.send"}, {"rid", "b"}, {"message", "hi"}, {"projectId", project.id}});
  for (auto _ : st) {
    rig.send(send);
    while (rig.read().find("content_delta") == std::string::npos) {
    }
    st.PauseTiming();
    while (rig.read().find("ContextWindowUpdated") == std::string::npos) {
    }
    st.ResumeTiming();
  }
  provider.stop();
}
BENCHMARK(BM_ChatSendToFirstAgentEvent)->UseRealTime();

}  // namespace
