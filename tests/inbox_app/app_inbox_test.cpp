// The application binary as a user runs it: the model of a chat registers an event type
// from the product template and delivers the same card twice through the agent tools; the
// changes reach /ws and the inbox and event catalog routes show them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>

#include "fakes/fake_llm_provider.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ws_json.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Socket = std::shared_ptr<net::WebSocket>;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "platform");
    fs::create_directories(dir_ / "app");
    platform_.emplace(std::vector<std::string>{NOLVA_FAKE_PLATFORM_BIN}, dir_ / "platform");
    ASSERT_TRUE(wait_until([&] {
      const auto out = platform_->out();
      const auto at = out.find("listening on ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      platform_url_ = out.substr(at + 13, out.find('\n', at) - at - 13);
      return true;
    })) << platform_->err();
    ScopedEnv data("NOLVAAI_DATA_DIR", (dir_ / "data").c_str());
    ScopedEnv info("NOLVAAI_API_INFO_FILE", (dir_ / "api.json").c_str());
    ScopedEnv api("NOLVAAI_PLATFORM_API_BASE", platform_url_.c_str());
    ScopedEnv gateway("NOLVAAI_PLATFORM_GATEWAY_BASE", platform_url_.c_str());
    ScopedEnv xdg_data("XDG_DATA_HOME", (dir_ / "xdg-data").c_str());
    ScopedEnv xdg_cache("XDG_CACHE_HOME", (dir_ / "xdg-cache").c_str());
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str());
    app_.emplace(std::vector<std::string>{NOLVA_AGENT_BIN}, dir_ / "app");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "api.json"); }, std::chrono::seconds(120)))
        << app_->out() << app_->err();
    ASSERT_TRUE(wait_until([&] {
      try {
        const auto v = bj::parse(read_file(dir_ / "api.json"));
        port_ = std::to_string(v.at("port").as_int64());
        token_ = v.at("token").as_string();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
  }

  net::HttpResponse call(const std::string& method, const std::string& path, const bj::value& body = nullptr) {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + port_ + path;
    r.headers.emplace_back("x-nolva-token", token_);
    if (!body.is_null()) {
      r.body = bj::serialize(body);
      r.headers.emplace_back("content-type", "application/json");
    }
    r.timeout = std::chrono::seconds(60);
    return net::perform(r);
  }
  bj::value json_ok(const std::string& method, const std::string& path, const bj::value& body = nullptr) {
    const auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 ? bj::parse(r.body) : bj::value(nullptr);
  }
  std::string sign_in_with_model() {
    const auto code = json_ok("POST", "/api/auth/send-code", bj::object{{"contact", "13800000000"}});
    const std::string dev_code(code.at("devCode").as_string());
    const auto verified =
        json_ok("POST", "/api/auth/verify", bj::object{{"contact", "13800000000"}, {"code", dev_code}});
    json_ok("POST", "/api/models",
            bj::object{{"modelId", "fake-model"},
                       {"apiKey", "sk-test-0123456789"},
                       {"apiBase", provider_.fake().base_url() + "/v1"}});
    // The user lets the agent's write tools run without asking.
    json_ok("PUT", "/api/approvals/mode", bj::object{{"mode", "full"}, {"global", true}});
    project_ = std::string(json_ok("POST", "/api/projects", bj::object{{"name", "Shop"}}).at("id").as_string());
    return std::string(verified.at("account").at("id").as_string());
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return provider_.run(std::move(a));
  }
  Socket connect() { return run(net::ws_connect("ws://127.0.0.1:" + port_ + "/ws?token=" + token_)); }
  void send(const Socket& s, const bj::object& action) {
    ws_send_json([this](auto a) { return run(std::move(a)); }, s, action);
  }
  bj::value next(const Socket& s) { return ws_next_json([this](auto a) { return run(std::move(a)); }, s); }

  // Every frame of one turn, up to the context-window notice of its conversation.
  std::vector<bj::value> turn(const Socket& s, const std::string& rid, const std::string& message) {
    send(s, {{"action", "chat.send"}, {"rid", rid}, {"message", message}, {"projectId", project_}});
    std::vector<bj::value> frames;
    std::string conv;
    while (true) {
      auto f = next(s);
      if (f.is_null()) {
        ADD_FAILURE() << "the turn did not end";
        break;
      }
      frames.push_back(f);
      const auto& type = f.at("type");
      if (type == "chat.error") {
        ADD_FAILURE() << f;
        break;
      }
      if (type == "chat.ack" && f.at("payload").at("rid") == bj::value(rid))
        conv = f.at("payload").at("conversationId").as_string();
      if (type == "ContextWindowUpdated" && !conv.empty() && f.at("payload").at("conversationId") == bj::value(conv))
        break;
    }
    return frames;
  }

  TempDir dir_;
  fakes::ProviderHarness provider_;
  std::optional<Child> platform_, app_;
  std::string port_, token_, platform_url_, project_;
};

std::vector<bj::value> of_type(const std::vector<bj::value>& frames, std::string_view type) {
  std::vector<bj::value> out;
  for (const auto& f : frames)
    if (f.at("type").as_string() == type) out.push_back(f.at("payload"));
  return out;
}

TEST_F(AppInboxTest, TheModelRegistersAProductTypeAndDeliversOneCardTwice) {
  const auto account = sign_in_with_model();
  const auto event_type = account + ".shop.product";
  auto socket = connect();

  fakes::Reply reg;
  reg.tool_calls.push_back(
      {"call_1", "event_catalog_ops",
       {bj::serialize(bj::object{
           {"items", bj::array{bj::object{{"type", "register_from_template"},
                                          {"data", bj::object{{"template", "product"},
                                                              {"event_type", event_type},
                                                              {"display_name", "商品"}}}}}}})}});
  provider_.fake().enqueue(reg);
  provider_.fake().enqueue(fakes::Reply::text_reply({"Registered."}));
  auto frames = turn(socket, "r1", "Make me a product channel");
  const auto changed = of_type(frames, "InboxCatalogChanged");
  ASSERT_EQ(changed.size(), 1u) << bj::value_from(frames);
  EXPECT_EQ(changed[0], (bj::value{{"eventType", event_type}, {"version", 1}, {"deleted", false}}));
  const auto entry = json_ok("GET", "/api/event-catalog/" + event_type);
  EXPECT_EQ(entry.at("kind"), "entity");
  EXPECT_EQ(entry.at("owner_agent"), bj::value(account));
  EXPECT_EQ(entry.at("schema_json").at("required"), (bj::array{"sku", "title"}));
  EXPECT_EQ(json_ok("GET", "/api/event-catalog").as_array().size(), 1u);

  const auto deliver = bj::serialize(bj::object{
      {"items", bj::array{bj::object{{"type", "deliver"},
                                     {"data", bj::object{{"event_type", event_type},
                                                         {"title", "Blue kettle"},
                                                         {"payload", bj::object{{"sku", "K1"}, {"title", "Blue kettle"}}},
                                                         {"source_agent", "spoofed"}}}}}}});
  for (const char* id : {"call_2", "call_3"}) {
    fakes::Reply r;
    r.tool_calls.push_back({id, "inbox_ops", {deliver}});
    provider_.fake().enqueue(r);
  }
  provider_.fake().enqueue(fakes::Reply::text_reply({"Delivered twice."}));
  frames = turn(socket, "r2", "Tell me about the kettle");
  const auto added = of_type(frames, "InboxItemAdded");
  const auto updated = of_type(frames, "InboxItemUpdated");
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(updated.size(), 1u);
  const std::string id(added[0].at("id").as_string());
  EXPECT_EQ(updated[0].at("id"), bj::value(id));
  EXPECT_EQ(added[0].at("catalogVersion"), 1);
  EXPECT_EQ(added[0].at("sourceAgent"), bj::value(account));

  const auto unread = json_ok("GET", "/api/inbox?states=unread");
  ASSERT_EQ(unread.as_array().size(), 1u);
  EXPECT_EQ(unread.at(0).at("id"), bj::value(id));
  EXPECT_EQ(unread.at(0).at("source_agent"), bj::value(account));
  EXPECT_EQ(unread.at(0).at("renderer_hint"), "kv-table");
  EXPECT_EQ(unread.at(0).at("payload_json").at("sku"), "K1");
  EXPECT_EQ(json_ok("GET", "/api/inbox/count"), (bj::value{{"unread", 1}}));

  EXPECT_EQ(json_ok("POST", "/api/inbox/" + id + "/acted"),
            (bj::value{{"changed", true}, {"actor", "user:" + account}}));
  bool seen = false;
  while (!seen) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "no update for the acted card";
    seen = f.at("type") == "InboxItemUpdated" && f.at("payload").at("state") == "acted";
  }
  EXPECT_EQ(json_ok("GET", "/api/inbox/" + id).at("state"), "acted");
  EXPECT_EQ(json_ok("GET", "/api/inbox?states=unread").as_array().size(), 0u);
  EXPECT_EQ(call("GET", "/api/inbox/inbox_missing").status, 404);
  EXPECT_EQ(call("POST", "/api/inbox/deliver", bj::object{{"event_type", " "}, {"title", "t"}}).status, 400);
  const auto user = call("POST", "/api/inbox/deliver", bj::object{{"event_type", "user.note"}, {"title", "Hi"}});
  EXPECT_EQ(user.status, 201) << user.body;
}

}  // namespace
}  // namespace nolva::testing
