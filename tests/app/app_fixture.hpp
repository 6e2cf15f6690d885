#pragma once

// The application binary as a user runs it, for end-to-end tests: a private data
// directory, the fake platform program for the sign-in, the fake model provider on
// 127.0.0.1, the HTTP API with its token and the /ws WebSocket. A test program that
// includes this defines NOLVA_AGENT_BIN and NOLVA_FAKE_PLATFORM_BIN.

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

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppFixture : public ::testing::Test {
 protected:
  using Socket = std::shared_ptr<net::WebSocket>;

  void SetUp() override {
    namespace fs = std::filesystem;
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
    start_app();
  }
  // Starts the application binary on this test's data directory and reads its API port
  // and token.
  void start_app() {
    namespace bj = boost::json;
    std::error_code ec;
    std::filesystem::remove(dir_ / "api.json", ec);
    ScopedEnv data("NOLVAAI_DATA_DIR", (dir_ / "data").c_str());
    ScopedEnv info("NOLVAAI_API_INFO_FILE", (dir_ / "api.json").c_str());
    ScopedEnv api("NOLVAAI_PLATFORM_API_BASE", platform_url_.c_str());
    ScopedEnv gateway("NOLVAAI_PLATFORM_GATEWAY_BASE", platform_url_.c_str());
    ScopedEnv xdg_data("XDG_DATA_HOME", (dir_ / "xdg-data").c_str());
    ScopedEnv xdg_cache("XDG_CACHE_HOME", (dir_ / "xdg-cache").c_str());
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str());
    app_.emplace(std::vector<std::string>{NOLVA_AGENT_BIN}, dir_ / "app");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_ / "api.json"); },
                           std::chrono::seconds(120)))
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

  net::HttpResponse call(const std::string& method, const std::string& path,
                         const boost::json::value& body = nullptr) {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + port_ + path;
    r.headers.emplace_back("x-nolva-token", token_);
    if (!body.is_null()) {
      r.body = boost::json::serialize(body);
      r.headers.emplace_back("content-type", "application/json");
    }
    r.timeout = std::chrono::seconds(60);
    return net::perform(r);
  }
  boost::json::value json_ok(const std::string& method, const std::string& path,
                             const boost::json::value& body = nullptr) {
    const auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 ? boost::json::parse(r.body) : boost::json::value(nullptr);
  }

  // Signs in with the fake platform's code; the account id (also kept in account_id_).
  std::string sign_in(const std::string& contact = "13800000000") {
    const auto code = json_ok("POST", "/api/auth/send-code", boost::json::object{{"contact", contact}});
    const std::string dev_code(code.at("devCode").as_string());
    const auto verified = json_ok("POST", "/api/auth/verify",
                                  boost::json::object{{"contact", contact}, {"code", dev_code}});
    account_id_ = verified.at("account").at("id").as_string();
    return account_id_;
  }
  // Signs in, gives the account a model served by the fake provider and a project; the
  // project id.
  std::string sign_in_with_model_and_project() {
    sign_in();
    json_ok("POST", "/api/models",
            boost::json::object{{"modelId", "fake-model"},
                                {"apiKey", "sk-test-0123456789"},
                                {"apiBase", provider_.fake().base_url() + "/v1"}});
    const auto project = json_ok("POST", "/api/projects", boost::json::object{{"name", "Demo"}});
    return std::string(project.at("id").as_string());
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return provider_.run(std::move(a));
  }
  Socket connect() { return run(net::ws_connect("ws://127.0.0.1:" + port_ + "/ws?token=" + token_)); }
  void send(const Socket& s, const boost::json::object& action) {
    ws_send_json([this](auto a) { return run(std::move(a)); }, s, action);
  }
  boost::json::value next(const Socket& s) {
    return ws_next_json([this](auto a) { return run(std::move(a)); }, s);
  }
  boost::json::array history(const std::string& conv) {
    return json_ok("GET", "/api/chat/conversations/" + conv).at("messages").as_array();
  }

  TempDir dir_;
  fakes::ProviderHarness provider_;
  std::optional<Child> platform_, app_;
  std::string port_, token_, account_id_, platform_url_;
};

}  // namespace nolva::testing
