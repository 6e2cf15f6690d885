#include "shell/context.hpp"

#include <gtest/gtest.h>

namespace nolva::shell {
namespace {

TEST(Context, IdentityAndMainWindow) {
  const auto v = parsed_version();
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 2);
  EXPECT_EQ(kProductName, "NolvaAI Desktop");
  const auto w = main_window_spec();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "NolvaAI Desktop");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.placement.kind, Placement::Kind::WindowSystem);
}

TEST(Context, PermittedShellCommandsByWindow) {
  const auto keys = permitted_plugin_commands();
  EXPECT_EQ(keys.size(), 111u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  struct Case {
    std::string key, window;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|start_dragging", "agent-stage", true},
      {"plugin:window|start_dragging", "browser-popout", true},
      {"plugin:window|start_dragging", "main2", false},
      {"plugin:window|start_dragging", "agent-stage-x", false},
      {"plugin:window|start_dragging", "Main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|minimize", "main", false},
      {"plugin:window|create", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|open", "main", true},
      {"plugin:dialog|open", "browser-popout", true},
      {"plugin:dialog|ask", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_command_allowed(c.key, c.window), c.allowed) << c.key << " " << c.window;
  }
  for (auto k : keys) EXPECT_TRUE(plugin_command_allowed(k, "main")) << k;
}

}  // namespace
}  // namespace nolva::shell
