#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "command_harness.hpp"
#include "tray/tray.hpp"

namespace nolva::testing {
namespace {

class ClosePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    sh.data_dir = dir.path();
    sh.window_hook = [this](const std::string& label, shell::WindowEvent& ev) {
      tray::handle_window_event(sh, label, ev);
    };
    tray::set_focus_signals({[this] { ++background; }, [this] { ++foreground; }});
    for (const char* label : {"main", "agent-stage", "Agent-Stage"}) {
      ASSERT_TRUE(sh.create_window({.label = label}));
    }
  }
  void TearDown() override { tray::set_focus_signals({}); }

  TempDir dir;
  shell::HeadlessShell sh;
  std::atomic<int> background{0}, foreground{0};
};

TEST_F(ClosePolicy, WithATrayClosingHidesTheMainWindow) {
  tray::install(sh);
  ASSERT_EQ(sh.tray_available(), true);
  ASSERT_TRUE(sh.request_close("main"));
  ASSERT_TRUE(sh.window("main"));
  EXPECT_FALSE(sh.window("main")->visible);
  EXPECT_EQ(background.load(), 1);
  ASSERT_TRUE(sh.wait_main_idle());
  EXPECT_TRUE(sh.exit_requests().empty());

  // The tray brings it back; a label differing only in case gets the same policy.
  sh.tray()->on_menu_item("show");
  EXPECT_TRUE(sh.window("main")->visible);
  ASSERT_TRUE(sh.request_close("Agent-Stage"));
  EXPECT_TRUE(sh.window("Agent-Stage"));
}

TEST_F(ClosePolicy, WithoutATrayClosingExits) {
  sh.fail_tray = "no system tray host is running";
  tray::install(sh);
  ASSERT_EQ(sh.tray_available(), false);
  ASSERT_TRUE(sh.request_close("main"));
  EXPECT_FALSE(sh.window("main"));
  ASSERT_TRUE(sh.wait_main_idle());  // the exit is requested from the main thread
  EXPECT_EQ(sh.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(background.load(), 0);
}

TEST_F(ClosePolicy, BeforeTheTrayIsAttemptedClosingExits) {
  ASSERT_TRUE(sh.request_close("main"));
  ASSERT_TRUE(sh.wait_main_idle());
  EXPECT_EQ(sh.exit_requests(), std::vector<int>{0});
}

TEST_F(ClosePolicy, UnreachableMainThreadFallsBackToADelayedExit) {
  sh.fail_run_on_main = true;
  ASSERT_TRUE(sh.request_close("main"));
  ASSERT_TRUE(wait_until([&] { return !sh.exit_requests().empty(); }));
  EXPECT_EQ(sh.exit_requests(), std::vector<int>{0});
}

TEST_F(ClosePolicy, AuxiliaryWindowsRememberWhereTheyWereAndCloseEvenWithATray) {
  tray::install(sh);
  sh.set_position("agent-stage", {120, -8});
  ASSERT_TRUE(sh.request_close("agent-stage"));
  EXPECT_FALSE(sh.window("agent-stage"));
  std::ifstream in(dir.path() / "agent-stage-window.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"x":120,"y":-8})");
}

TEST_F(ClosePolicy, FocusSignalsComeOnlyFromTheMainWindow) {
  shell::WindowEvent gained(shell::WindowEvent::Kind::FocusGained);
  shell::WindowEvent lost(shell::WindowEvent::Kind::FocusLost);
  tray::handle_window_event(sh, "main", gained);
  tray::handle_window_event(sh, "main", lost);
  tray::handle_window_event(sh, "agent-stage", gained);
  EXPECT_EQ(foreground.load(), 1);
  EXPECT_EQ(background.load(), 0);
}

TEST_F(ClosePolicy, TrayItemsAndClicks) {
  tray::install(sh);
  const auto tray = sh.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "NolvaAI Desktop — 运行中");
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "show");
  EXPECT_EQ(tray->menu[0].label, "显示主窗口");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].label, "退出");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->png.starts_with("\x89PNG"));

  ASSERT_TRUE(sh.hide("main"));
  tray->on_left_click();
  EXPECT_TRUE(sh.window("main")->visible);
  tray->on_menu_item("Quit");
  tray->on_menu_item("sys:zoom_in");
  ASSERT_TRUE(sh.wait_main_idle());
  EXPECT_TRUE(sh.exit_requests().empty());
  tray->on_menu_item("quit");
  ASSERT_TRUE(sh.wait_main_idle());
  EXPECT_EQ(sh.exit_requests(), std::vector<int>{0});
}

}  // namespace
}  // namespace nolva::testing
