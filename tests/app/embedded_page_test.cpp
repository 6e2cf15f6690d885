// The real executable's pieces under a display: the embedded page asks the local
// API over IPC and shows the answer. With the built front-end that answer is the
// sign-in gate (no API server runs here); the fallback page prints the IPC error.
// Then the application binary runs beside the window with the fake platform, signs in
// through its own sign-in routes, and the same page, pointed at its API, draws the
// chat.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>

#include "app/commands.hpp"
#include "net/http_client.hpp"
#include "process.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The page's answer to `script` (the body of an async function), polled until `want` holds.
std::string page_until(shell::GtkShell& sh, const std::string& script,
                       const std::function<bool(const std::string&)>& want,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  std::string text;
  sh.pump_until(
      [&] {
        std::optional<std::string> got;
        sh.call_js("main", script, [&](shell::Result<std::string> r) { got = r ? *r : r.error(); });
        sh.pump_until([&] { return got.has_value(); });
        text = got.value_or("");
        return want(text);
      },
      bound);
  return text;
}

// The application binary on a private data directory, signed in against the fake
// platform through its own routes.
class SignedInApp {
 public:
  explicit SignedInApp(const fs::path& dir) {
    fs::create_directories(dir / "platform");
    fs::create_directories(dir / "app");
    platform_.emplace(std::vector<std::string>{NOLVA_FAKE_PLATFORM_BIN}, dir / "platform");
    std::string platform_url;
    if (!wait_until([&] {
          const auto out = platform_->out();
          const auto at = out.find("listening on ");
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          platform_url = out.substr(at + 13, out.find('\n', at) - at - 13);
          return true;
        })) {
      throw std::runtime_error("the fake platform did not start: " + platform_->err());
    }
    ScopedEnv data("NOLVAAI_DATA_DIR", (dir / "data").c_str());
    ScopedEnv info("NOLVAAI_API_INFO_FILE", (dir / "api.json").c_str());
    ScopedEnv api("NOLVAAI_PLATFORM_API_BASE", platform_url.c_str());
    ScopedEnv gateway("NOLVAAI_PLATFORM_GATEWAY_BASE", platform_url.c_str());
    ScopedEnv xdg_data("XDG_DATA_HOME", (dir / "xdg-data").c_str());
    ScopedEnv xdg_cache("XDG_CACHE_HOME", (dir / "xdg-cache").c_str());
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (dir / "xdg-config").c_str());
    app_.emplace(std::vector<std::string>{NOLVA_AGENT_BIN}, dir / "app");
    if (!wait_until(
            [&] {
              try {
                std::ifstream in(dir / "api.json");
                const auto v = bj::parse(std::string(std::istreambuf_iterator<char>(in), {}));
                port = static_cast<int>(v.at("port").as_int64());
                token = v.at("token").as_string();
                return true;
              } catch (const std::exception&) {
                return false;
              }
            },
            std::chrono::seconds(120))) {
      throw std::runtime_error("the application did not publish its API: " + app_->err());
    }
    const auto code = post("/api/auth/send-code", {{"contact", "13800000000"}});
    post("/api/auth/verify", {{"contact", "13800000000"}, {"code", code.at("devCode")}});
  }
  ~SignedInApp() {
    app_->signal(SIGTERM);
    app_->wait(std::chrono::seconds(60));
  }

  int port = 0;
  std::string token;

 private:
  bj::value post(const std::string& path, const bj::object& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers = {{"x-nolva-token", token}, {"content-type", "application/json"}};
    r.body = bj::serialize(body);
    r.timeout = std::chrono::seconds(60);
    const auto answer = net::perform(r);
    if (answer.status != 200) throw std::runtime_error(path + ": " + answer.body);
    return bj::parse(answer.body);
  }

  std::optional<Child> platform_, app_;
};

TEST(EmbeddedPage, MainWindowShowsTheSignInGateThenTheChatOfASignedInApplication) {
  std::unique_ptr<shell::CommandRegistry> registry;
  // The API the page is told about; none until the application runs.
  std::optional<bj::object> api_config;
  shell::GtkShell::Hooks hooks;
  hooks.ipc = [&](shell::Invocation inv) {
    if (inv.name == "get_api_config" && api_config) {
      inv.reply.ok(*api_config);
      return true;
    }
    return registry->handle(std::move(inv));
  };
  auto built = shell::GtkShell::build(shell::embedded_assets(), std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  auto& sh = **built;
  registry = std::make_unique<shell::CommandRegistry>(
      sh, [](std::function<void()> t) { std::thread(std::move(t)).detach(); });
  app::register_all_commands(*registry, std::make_shared<state::StateManager>(), {}, {});

  ASSERT_TRUE(sh.create_window(shell::main_window_spec()));
  ASSERT_TRUE(sh.pump_until([&] { return sh.loads_finished("main") >= 1; }));
  const auto size = sh.inner_size("main");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(1200, 800));

  const std::string text =
      page_until(sh,
                 "const api = document.getElementById('api');"
                 "return api ? [document.title, document.getElementById('name').textContent, "
                 "api.textContent] : [document.title, document.getElementById('root').innerText]",
                 [](const std::string& t) {
                   return t.find("API server not ready yet") != std::string::npos ||
                          t.find("欢迎回来") != std::string::npos;
                 });
  if (text.find("API server not ready yet") != std::string::npos) {
    EXPECT_EQ(text,
              R"(["NolvaAI Desktop","NolvaAI Desktop","Local API: API server not ready yet"])");
    GTEST_SKIP() << "the built front-end is not embedded: no chat page to draw";
  }
  ASSERT_TRUE(text.starts_with(R"(["NolvaAI",")")) << text;
  ASSERT_NE(text.find("欢迎回来"), std::string::npos) << text;

  TempDir dir;
  SignedInApp app(dir.path());
  api_config = bj::object{{"port", app.port}, {"token", app.token}};
  const int loads = sh.loads_finished("main");
  sh.call_js("main", "location.hash = '#/chat'; location.reload(); return null", [](auto) {});
  ASSERT_TRUE(sh.pump_until([&] { return sh.loads_finished("main") > loads; }));
  const std::string chat = page_until(
      sh,
      "const box = document.querySelector('textarea[aria-label=\"消息输入框\"]');"
      "return [location.hash, box ? box.getAttribute('placeholder') : null]",
      [](const std::string& t) { return t.find("输入消息") != std::string::npos; },
      std::chrono::seconds(120));
  EXPECT_EQ(chat, R"(["#/chat","输入消息…"])");
}

}  // namespace
}  // namespace nolva::testing
