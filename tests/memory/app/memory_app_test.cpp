// Long-term memory in the application binary as a user runs it: chat turns over the real
// /ws socket with the fake model provider, whose background requests (extraction, intent
// rewrite, distillation) are told apart by their system prompts. Three model turns let the
// extraction store a preference; `memory_ops` lists it; a new conversation's first request
// carries it under "## 相关记忆"; a greeting asks no intent; and with the tiny real model in
// the model folder the old memory is filled by the catch-up and a new one is embedded.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>

#include "db/account.hpp"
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

constexpr std::string_view kExtractionMarker = "You are the memory extraction subagent";
constexpr std::string_view kIntentMarker = "You are a query understanding assistant";
constexpr std::string_view kDistillMarker = "You are a context compressor";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fakes::Reply marked(std::string_view marker, std::string text) {
  fakes::Reply r = fakes::Reply::text_reply({std::move(text)});
  r.marker = std::string(marker);
  return r;
}

fakes::Reply turn_reply(std::string text) {
  fakes::Reply r = fakes::Reply::text_reply({std::move(text)});
  r.streamed = true;
  return r;
}

fakes::Reply tool_turn(std::string id, std::string tool, std::string args) {
  fakes::Reply r;
  r.tool_calls.push_back({std::move(id), std::move(tool), {std::move(args)}});
  r.streamed = true;
  return r;
}

class MemoryAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "platform");
    fs::create_directories(dir_ / "app");
    fs::create_directories(dir_ / "home");
    platform_.emplace(std::vector<std::string>{NOLVA_FAKE_PLATFORM_BIN}, dir_ / "platform");
    ASSERT_TRUE(wait_until([&] {
      const auto out = platform_->out();
      const auto at = out.find("listening on ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      platform_url_ = out.substr(at + 13, out.find('\n', at) - at - 13);
      return true;
    })) << platform_->err();
    fakes::Reply fallback = fakes::Reply::text_reply({"好的。"});
    provider_.fake().set_default_reply(fallback);
  }
  void TearDown() override { stop_app(); }

  void start_app(const std::optional<fs::path>& model_dir = std::nullopt) {
    std::error_code ec;
    fs::remove(dir_ / "api.json", ec);
    ScopedEnv data("NOLVAAI_DATA_DIR", (dir_ / "data").c_str());
    ScopedEnv info("NOLVAAI_API_INFO_FILE", (dir_ / "api.json").c_str());
    ScopedEnv api("NOLVAAI_PLATFORM_API_BASE", platform_url_.c_str());
    ScopedEnv gateway("NOLVAAI_PLATFORM_GATEWAY_BASE", platform_url_.c_str());
    ScopedEnv home("HOME", (dir_ / "home").c_str());
    ScopedEnv xdg_data("XDG_DATA_HOME", (dir_ / "xdg-data").c_str());
    ScopedEnv xdg_cache("XDG_CACHE_HOME", (dir_ / "xdg-cache").c_str());
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str());
    ScopedEnv model("RAG_MODEL_DIR", model_dir ? model_dir->c_str() : "");
    ScopedEnv ort("ONNXRUNTIME_DYLIB_PATH", NOLVA_ONNXRUNTIME_LIBRARY);
    app_.emplace(std::vector<std::string>{NOLVA_AGENT_BIN}, dir_ / "app");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_ / "api.json"); }, std::chrono::seconds(120)))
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
  void stop_app() {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
    app_.reset();
  }

  bj::value json_ok(const std::string& method, const std::string& path,
                    const bj::value& body = nullptr) {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + port_ + path;
    r.headers.emplace_back("x-nolva-token", token_);
    if (!body.is_null()) {
      r.body = bj::serialize(body);
      r.headers.emplace_back("content-type", "application/json");
    }
    r.timeout = std::chrono::seconds(60);
    const auto resp = net::perform(r);
    EXPECT_EQ(resp.status, 200) << method << " " << path << ": " << resp.body;
    return resp.status == 200 ? bj::parse(resp.body) : bj::value(nullptr);
  }
  void sign_in_with_model() {
    const auto code =
        json_ok("POST", "/api/auth/send-code", bj::object{{"contact", "13800000000"}});
    const auto verified =
        json_ok("POST", "/api/auth/verify",
                bj::object{{"contact", "13800000000"}, {"code", code.at("devCode").as_string()}});
    account_id_ = verified.at("account").at("id").as_string();
    json_ok("POST", "/api/models",
            bj::object{{"modelId", "fake-model"},
                       {"apiKey", "sk-test-0123456789"},
                       {"apiBase", provider_.fake().base_url() + "/v1"}});
    project_ = json_ok("POST", "/api/projects", bj::object{{"name", "Demo"}}).at("id").as_string();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return provider_.run(std::move(a));
  }
  Socket connect() {
    return run(net::ws_connect("ws://127.0.0.1:" + port_ + "/ws?token=" + token_));
  }
  // Sends one message, approves what the turn asks to approve, and waits for the turn to
  // end; the conversation id.
  std::string chat(const Socket& s, const std::string& rid, const std::string& message,
                   const std::string& conversation = {}) {
    bj::object action{{"action", "chat.send"}, {"rid", rid}, {"message", message}};
    if (conversation.empty()) {
      action["projectId"] = project_;
    } else {
      action["conversationId"] = conversation;
    }
    ws_send_json([this](auto a) { return run(std::move(a)); }, s, action);
    std::string conv;
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      auto f = ws_next_json([this](auto a) { return run(std::move(a)); }, s);
      if (f.is_null() || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the turn " << rid << " did not end; frames: " << bj::value_from(seen);
        return conv;
      }
      seen.push_back(bj::serialize(f).substr(0, 160));
      const auto& type = f.at("type");
      // The memory tool asks the user first; the user approves.
      if (type == "ApprovalRequestCreated") {
        json_ok("POST",
                "/api/approvals/" + std::string(f.at("payload").at("id").as_string()) + "/respond",
                bj::object{{"response", "approve"}});
      }
      if (type == "chat.error") {
        ADD_FAILURE() << f;
        return conv;
      }
      if (type == "chat.ack" && f.at("payload").at("rid") == bj::value(rid))
        conv = f.at("payload").at("conversationId").as_string();
      if (type == "ContextWindowUpdated" && !conv.empty() &&
          f.at("payload").at("conversationId") == bj::value(conv))
        return conv;
    }
  }
  // Request bodies the provider saw that contain `text` (compared in plain UTF-8, however
  // the client escaped it).
  std::vector<std::string> requests_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& r : provider_.fake().requests()) {
      std::string body = bj::serialize(bj::parse(r.body));
      if (body.find(text) != std::string::npos) out.push_back(std::move(body));
    }
    return out;
  }
  std::int64_t count(const std::string& sql) {
    const auto dbs =
        db::open_account_databases((dir_ / "data" / "accounts" / account_id_).string());
    return dbs.business.get()->query_scalar<std::int64_t>(sql).value_or(-1);
  }

  TempDir dir_;
  fakes::ProviderHarness provider_;
  std::optional<Child> platform_, app_;
  std::string port_, token_, account_id_, platform_url_, project_;
};

TEST_F(MemoryAppTest, ExtractedPreferencesAreListedRecalledInANewConversationAndEmbedded) {
  start_app();
  sign_in_with_model();
  auto socket = connect();

  // Three model turns of one conversation: the extraction fork stores the preference.
  provider_.fake().enqueue(turn_reply("记住了，您喜欢绿茶。"));
  const std::string conv = chat(socket, "t1", "我平时只喝绿茶，不喝咖啡");
  ASSERT_FALSE(conv.empty());
  provider_.fake().enqueue(marked(
      kExtractionMarker,
      R"([{"name":"喜欢绿茶","description":"用户只喝绿茶，不喝咖啡","type":"preference","body":"推荐饮品时优先绿茶。"}])"));
  // Two tool rounds with short answers (a tool result naming the memory tool would read as
  // a manual memory write and skip the extraction).
  provider_.fake().enqueue(tool_turn("call_a", "skill_ops", R"({"op":"none"})"));
  provider_.fake().enqueue(tool_turn("call_b", "skill_ops", R"({"op":"none"})"));
  provider_.fake().enqueue(turn_reply("好的，已了解。"));
  chat(socket, "t2", "请记下我的饮品偏好", conv);
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM memories WHERE name = '喜欢绿茶' AND type = 'preference'") == 1;
  })) << app_->err();

  // memory_ops lists it to the model.
  provider_.fake().enqueue(
      tool_turn("call_list", "memory_ops", R"({"items":[{"type":"list","data":{}}]})"));
  provider_.fake().enqueue(turn_reply("您有一条记忆。"));
  chat(socket, "t3", "列出我的记忆", conv);
  bool listed = false;
  for (const auto& body : requests_with("call_list")) {
    const auto request = bj::parse(body);
    for (const auto& m : request.at("messages").as_array()) {
      if (m.at("role") == "tool" && bj::serialize(m).find("喜欢绿茶") != std::string::npos)
        listed = true;
    }
  }
  EXPECT_TRUE(listed);

  // A new conversation: the turn-zero retrieval brings the preference into the request.
  provider_.fake().enqueue(
      marked(kIntentMarker, R"({"intent":"lookup","keys":["绿茶","饮品"],"queries":[]})"));
  provider_.fake().enqueue(marked(kDistillMarker, R"({"items":[]})"));
  provider_.fake().enqueue(turn_reply("建议您喝绿茶。"));
  const std::string fresh = chat(socket, "t4", "今天下午喝点什么饮品好？");
  ASSERT_NE(fresh, conv);
  bool recalled = false;
  for (const auto& body : requests_with("今天下午喝点什么饮品好")) {
    const auto v = bj::parse(body);
    if (!v.as_object().contains("stream") || !v.at("stream").as_bool()) continue;
    const std::string system = bj::serialize(v.at("messages").at(0));
    if (system.find("## 相关记忆") != std::string::npos &&
        system.find("喜欢绿茶") != std::string::npos && system.find("## 记忆系统") != std::string::npos)
      recalled = true;
  }
  EXPECT_TRUE(recalled);

  // A greeting makes no intent call.
  const auto intents = requests_with(kIntentMarker).size();
  provider_.fake().enqueue(turn_reply("您好！"));
  chat(socket, "t5", "你好！");
  EXPECT_EQ(requests_with(kIntentMarker).size(), intents);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE embedding_status = 'ok'"), 0);

  // With the tiny real model in the model folder, the catch-up embeds the old memory and a
  // new one is embedded when stored.
  socket.reset();
  stop_app();
  const fs::path model_dir = dir_ / "model";
  const std::string command = std::string("'") + NOLVA_TINY_MODEL_SCRIPT + "' '" +
                              model_dir.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "scripts/tiny-embedding-model failed";
  start_app(model_dir);
  EXPECT_TRUE(wait_until(
      [&] {
        return count("SELECT COUNT(*) FROM memories WHERE embedding_status = 'ok' AND "
                     "embedding_provider_id = 'local_gemma_chat'") == 1;
      },
      std::chrono::seconds(120)))
      << app_->err();
  socket = connect();
  provider_.fake().enqueue(tool_turn(
      "call_save", "memory_ops",
      R"({"items":[{"type":"save","data":{"name":"回复简短","description":"用户喜欢简短回复","memory_type":"feedback","content":"回答控制在三句以内。"}}]})"));
  provider_.fake().enqueue(turn_reply("已保存。"));
  chat(socket, "t6", "以后回答简短一点，请记住", conv);
  EXPECT_TRUE(wait_until(
      [&] { return count("SELECT COUNT(*) FROM memories WHERE embedding_status = 'ok'") == 2; },
      std::chrono::seconds(120)))
      << app_->err();
}

}  // namespace
}  // namespace nolva::testing
