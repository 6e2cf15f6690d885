#include "menu/menu.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"

namespace nolva::testing {
namespace {

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    menu::register_commands(h.registry);
    ASSERT_TRUE(h.shell.create_window({.label = "main"}));
    menu::apply_zoom(h.shell, 100);
  }
  std::vector<shell::HeadlessShell::Event> events() { return h.shell.events(); }
  CommandHarness h;
};

TEST_F(MenuTest, ZoomItemsStepAndClamp) {
  struct Case {
    int32_t from;
    std::string item;
    int32_t to;
  } cases[] = {
      {100, "sys:zoom_in", 110},    {100, "sys:zoom_out", 90}, {300, "sys:zoom_in", 300},
      {50, "sys:zoom_out", 50},     {290, "sys:zoom_in", 300}, {60, "sys:zoom_out", 50},
      {170, "sys:zoom_reset", 100},
  };
  for (const auto& c : cases) {
    menu::apply_zoom(h.shell, c.from);
    const auto before = events().size();
    menu::handle_event(h.shell, c.item);
    EXPECT_EQ(menu::current_zoom(), c.to) << c.from << " " << c.item;
    EXPECT_DOUBLE_EQ(h.shell.window("main")->zoom, c.to / 100.0);
    ASSERT_EQ(events().size(), before + 1);
    EXPECT_EQ(events().back().name, "menu:zoom");
    EXPECT_EQ(events().back().payload, shell::Json(c.to));
  }
}

TEST_F(MenuTest, ZoomWithoutAMainWindowIsStillStoredAndSent) {
  ASSERT_TRUE(h.shell.request_close("main"));
  menu::handle_event(h.shell, "sys:zoom_in");
  EXPECT_EQ(menu::current_zoom(), 110);
  EXPECT_EQ(events().back().payload, shell::Json(110));
}

TEST_F(MenuTest, PrefixedItemsBecomeActionsAndOthersAreIgnored) {
  menu::handle_event(h.shell, "nav:/chat/c1");
  menu::handle_event(h.shell, "act:");
  for (const char* ignored : {"show", "quit", "SYS:ZOOM_IN", "sys:zoom", "Nav:/x", "force"}) {
    menu::handle_event(h.shell, ignored);
  }
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(boost::json::serialize(ev[0].payload), R"({"kind":"nav","value":"/chat/c1"})");
  EXPECT_EQ(boost::json::serialize(ev[1].payload), R"({"kind":"act","value":""})");
  EXPECT_EQ(ev[0].name, "menu:action");
  EXPECT_FALSE(ev[0].target);
  EXPECT_EQ(menu::current_zoom(), 100);
}

TEST_F(MenuTest, ReloadAndShowAndQuit) {
  ASSERT_TRUE(h.shell.hide("main"));
  menu::handle_event(h.shell, "sys:show_main_window");
  EXPECT_TRUE(h.shell.window("main")->visible);
  menu::handle_event(h.shell, "sys:reload_ui");
  EXPECT_EQ(h.shell.window("main")->scripts, std::vector<std::string>{"window.location.reload()"});
  menu::handle_event(h.shell, "force_quit");
  ASSERT_TRUE(h.shell.wait_main_idle());  // the exit is requested from the main thread
  EXPECT_EQ(h.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(MenuTest, MenuSyncClampsZoomWithoutAnEvent) {
  struct Case {
    std::string payload;
    int32_t zoom;
  } cases[] = {{R"({"zoom":20})", 50},
               {R"({"zoom":1000})", 300},
               {R"({"zoom":null})", 300},
               {R"({"zoom":120})", 120},
               {R"({})", 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(h.call("menu_sync", R"({"payload":)" + c.payload + "}"), "ok:null") << c.payload;
    EXPECT_EQ(menu::current_zoom(), c.zoom) << c.payload;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(MenuTest, MenuSyncStoresAndMergesTheModel) {
  ASSERT_EQ(h.call("menu_sync", R"({"payload":{"enabled":{"x:a":true}}})"), "ok:null");
  ASSERT_EQ(h.call("menu_sync", R"({"payload":{"enabled":{"x:b":false},"extra":1}})"), "ok:null");
  ASSERT_EQ(
      h.call("menu_sync", R"({"payload":{"modules":[{"label":"聊天","path":"/chat","icon":"x"}],)"
                          R"("accounts":[{"id":"a1","name":"A","active":true}]}})"),
      "ok:null");
  auto s = menu::menu_state();
  EXPECT_EQ(s.enabled.at("x:a"), true);
  EXPECT_EQ(s.enabled.at("x:b"), false);
  EXPECT_EQ(s.modules, (std::vector<menu::NavModule>{{"聊天", "/chat"}}));
  EXPECT_EQ(s.accounts, (std::vector<menu::AccountItem>{{"a1", "A", true}}));

  ASSERT_EQ(h.call("menu_sync", R"({"payload":{"modules":[]}})"), "ok:null");
  EXPECT_TRUE(menu::menu_state().modules.empty());

  // A bad element rejects the whole payload; nothing changes.
  const auto r = h.call("menu_sync", R"({"payload":{"accounts":[],"recentChats":[{"id":"c1"}]}})");
  EXPECT_EQ(r, "err:invalid args `payload` for command `menu_sync`: missing field `title`");
  EXPECT_EQ(menu::menu_state().accounts.size(), 1u);
  EXPECT_EQ(h.call("menu_sync", R"({"payload":{"zoom":"big"}})"),
            "err:invalid args `payload` for command `menu_sync`: invalid type: string \"big\", "
            "expected u32");
}

}  // namespace
}  // namespace nolva::testing
