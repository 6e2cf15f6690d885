// The real executable's pieces under a display: the embedded page asks the local
// API over IPC and shows the answer. With the built front-end that answer is the
// sign-in gate (no API server runs here); the fallback page prints the IPC error.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nolva::testing {
namespace {

TEST(EmbeddedPage, MainWindowShowsTheProductAndTheApiState) {
  std::unique_ptr<shell::CommandRegistry> registry;
  shell::GtkShell::Hooks hooks;
  hooks.ipc = [&registry](shell::Invocation inv) { return registry->handle(std::move(inv)); };
  auto built = shell::GtkShell::build(shell::embedded_assets(), std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  auto& sh = **built;
  registry = std::make_unique<shell::CommandRegistry>(
      sh, [](std::function<void()> t) { std::thread(std::move(t)).detach(); });
  app::register_all_commands(*registry, std::make_shared<state::StateManager>());

  ASSERT_TRUE(sh.create_window(shell::main_window_spec()));
  ASSERT_TRUE(sh.pump_until([&] { return sh.loads_finished("main") >= 1; }));
  const auto size = sh.inner_size("main");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(1200, 800));

  std::string text;
  const bool shown = sh.pump_until([&] {
    std::optional<std::string> got;
    sh.call_js("main",
               "const api = document.getElementById('api');"
               "return api ? [document.title, document.getElementById('name').textContent, "
               "api.textContent] : [document.title, document.getElementById('root').innerText]",
               [&](shell::Result<std::string> r) { got = r ? *r : r.error(); });
    sh.pump_until([&] { return got.has_value(); });
    text = got.value_or("");
    return text.find("API server not ready yet") != std::string::npos ||
           text.find("欢迎回来") != std::string::npos;
  });
  EXPECT_TRUE(shown) << text;
  if (text.find("API server not ready yet") != std::string::npos) {
    EXPECT_EQ(text,
              R"(["NolvaAI Desktop","NolvaAI Desktop","Local API: API server not ready yet"])");
  } else {
    EXPECT_TRUE(text.starts_with(R"(["NolvaAI",")")) << text;
  }
}

}  // namespace
}  // namespace nolva::testing
