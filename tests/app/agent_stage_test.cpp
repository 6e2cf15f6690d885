#include "commands/agent_stage/agent_stage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "command_harness.hpp"

namespace nolva::testing {
namespace {

namespace as = commands::agent_stage;
using K = shell::Placement::Kind;

const std::vector<shell::Monitor> kOneMonitor = {{0, 0, 1920, 1080, 1.0}};

TEST(RestoredPosition, FitsTheSavedCornerOntoItsMonitor) {
  struct Case {
    as::SavedPosition saved;
    shell::Result<std::vector<shell::Monitor>> monitors;
    double w, h;
    shell::Placement want;
  } cases[] = {
      // Off every monitor: centred.
      {{5000, 300}, kOneMonitor, 380, 320, {K::Center}},
      // Pulled left and up just enough to fit.
      {{1900, 1000}, kOneMonitor, 380, 320, {K::At, 1540, 760}},
      // Where it fits, it stays.
      {{120, -0}, kOneMonitor, 380, 320, {K::At, 120, 0}},
      // Scale 2: physical 760 x 640, logical 580, 220.
      {{1900, 1000},
       std::vector<shell::Monitor>{{0, 0, 1920, 1080, 2.0}},
       380,
       320,
       {K::At, 580, 220}},
      // A scale below 0.1 counts as 0.1.
      {{1000, 500},
       std::vector<shell::Monitor>{{0, 0, 1920, 1080, 0.05}},
       380,
       320,
       {K::At, 10000, 5000}},
      // The right edge belongs to the next monitor.
      {{1920, 10},
       std::vector<shell::Monitor>{{0, 0, 1920, 1080, 1.0}, {1920, 0, 1280, 1024, 1.0}},
       380,
       320,
       {K::At, 1920, 10}},
      // A window larger than the monitor goes to the monitor's corner.
      {{100, 100},
       std::vector<shell::Monitor>{{-800, 0, 800, 600, 1.0}, {0, 0, 800, 600, 1.0}},
       820,
       680,
       {K::At, 0, 0}},
      {{-10, 5}, std::vector<shell::Monitor>{{-800, 0, 800, 600, 1.0}}, 380, 320, {K::At, -380, 5}},
      // Monitors unknown or none: centred.
      {{1, 1}, std::unexpected(std::string("no display")), 380, 320, {K::Center}},
      {{1, 1}, std::vector<shell::Monitor>{}, 380, 320, {K::Center}},
  };
  for (const auto& c : cases) {
    const auto got = as::fit_to_monitors(c.saved, c.monitors, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.saved.x << "," << c.saved.y << " -> " << int(got.kind) << " "
                           << got.x << "," << got.y;
  }
}

TEST(RestoredPosition, SavedPositionFileForms) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {R"({"x":120,"y":-8})", std::pair{120, -8}},
      {" \n{\"y\":2,\"x\":1,\"w\":5}\t", std::pair{1, 2}},
      {"[3,4]", std::pair{3, 4}},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1,"y":2} x)", std::nullopt},
      {R"({"x":1,"y":2}{})", std::nullopt},
      {R"({"x":1.5,"y":2})", std::nullopt},
      {R"({"x":3000000000,"y":2})", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = as::parse_saved_position(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::pair(got->x, got->y), *c.want) << c.text;
    }
  }
}

class AuxWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    h.shell.data_dir = dir.path() / "app-data";
    h.shell.monitor_list = kOneMonitor;
    as::register_commands(h.registry);
    as::set_browser_bridge(nullptr);
  }
  void TearDown() override { as::set_browser_bridge(nullptr); }
  TempDir dir;
  CommandHarness h;
};

TEST_F(AuxWindows, PositionIsRememberedOnCloseAndRestoredOnOpen) {
  EXPECT_EQ(as::position_file(h.shell, "main"), std::nullopt);
  EXPECT_EQ(h.call("open_agent_stage_window"), "ok:null");
  auto w = h.shell.window("agent-stage");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.placement, shell::Placement{});  // no file yet: window system
  EXPECT_EQ(w->spec.url, "index.html#/agent-stage");
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.always_on_top && w->spec.all_workspaces && w->spec.skip_taskbar);

  h.shell.set_position("agent-stage", {1900, 1000});
  EXPECT_EQ(h.call("close_agent_stage_window"), "ok:null");
  EXPECT_FALSE(h.shell.has_window("agent-stage"));
  std::ifstream in(dir.path() / "app-data" / "agent-stage-window.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"x":1900,"y":1000})");

  EXPECT_EQ(h.call("open_agent_stage_window"), "ok:null");
  EXPECT_EQ(h.shell.window("agent-stage")->spec.placement, (shell::Placement{K::At, 1540, 760}));
}

TEST_F(AuxWindows, OpeningTwiceBringsTheWindowForward) {
  EXPECT_EQ(h.call("open_agent_stage_window"), "ok:null");
  ASSERT_TRUE(h.shell.hide("agent-stage"));
  EXPECT_EQ(h.call("open_agent_stage_window"), "ok:null");
  EXPECT_TRUE(h.shell.window("agent-stage")->visible);

  h.shell.fail_create = "no display";
  EXPECT_EQ(h.call("open_browser_popout_window"), "err:create browser popout window: no display");
}

TEST_F(AuxWindows, PopoutCarriesTheTabAndSelectsItWhenOpen) {
  EXPECT_EQ(h.call("open_browser_popout_window", R"({"tabId":7})"), "ok:null");
  EXPECT_EQ(h.shell.window("browser-popout")->spec.url, "index.html#/browser-popout?tab_id=7");
  EXPECT_EQ(h.shell.window("browser-popout")->spec.title, "内置浏览器");
  EXPECT_TRUE(h.shell.events().empty());
  EXPECT_EQ(h.call("open_browser_popout_window", R"({"tabId":null})"), "ok:null");
  EXPECT_EQ(h.call("open_browser_popout_window", R"({"tabId":9})"), "ok:null");
  const auto ev = h.shell.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "browser-popout-select");
  EXPECT_EQ(boost::json::serialize(ev[0].payload), R"({"tab_id":null})");
  EXPECT_EQ(boost::json::serialize(ev[1].payload), R"({"tab_id":9})");

  ASSERT_TRUE(h.shell.request_close("browser-popout"));
  EXPECT_EQ(h.call("open_browser_popout_window"), "ok:null");
  EXPECT_EQ(h.shell.window("browser-popout")->spec.url, "index.html#/browser-popout");
}

TEST_F(AuxWindows, ClosingAWindowThatIsNotOpenWritesNothing) {
  EXPECT_EQ(h.call("close_browser_popout_window"), "ok:null");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-data"));
}

TEST_F(AuxWindows, SelectTabNeedsTheBridgeAndTheBrowser) {
  EXPECT_EQ(h.call("agent_stage_select_tab", R"({"tabId":3})"), "err:browser bridge not running");
  std::vector<int64_t> pinned;
  as::set_browser_bridge([&]() -> std::optional<as::TabPinner> {
    return as::TabPinner([&](int64_t tab) -> shell::Result<> {
      if (tab == 404) return shell::fail("tab 404 not found");
      pinned.push_back(tab);
      return {};
    });
  });
  EXPECT_EQ(h.call("agent_stage_select_tab", R"({"tabId":404})"), "err:tab 404 not found");
  EXPECT_TRUE(h.shell.events().empty());
  EXPECT_EQ(h.call("agent_stage_select_tab", R"({"tabId":3})"), "ok:null");
  EXPECT_EQ(pinned, std::vector<int64_t>{3});
  const auto ev = h.shell.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(ev[0].name, "agent-stage-pin");
  EXPECT_EQ(boost::json::serialize(ev[0].payload), R"({"tab_id":3})");
  EXPECT_TRUE(h.call("agent_stage_select_tab", "{}").starts_with("err:invalid args `tabId`"));
}

}  // namespace
}  // namespace nolva::testing
