#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/api_config.hpp"
#include "command_harness.hpp"
#include "commands/system/system_commands.hpp"

namespace nolva::testing {
namespace {

namespace sys = commands::system;

TEST(ApiConfig, NotReadyUntilPublishedThenStable) {
  CommandHarness h;
  app::register_api_config_command(h.registry);
  if (!app::api_security()) {
    EXPECT_EQ(h.call("get_api_config"), "err:API server not ready yet");
    EXPECT_TRUE(app::publish_api_security({41234, "0b7c6a52-5d7e-4f0a-9d55-0f8a36a8f6f1"}));
  }
  EXPECT_FALSE(app::publish_api_security({1, "other"}));
  const auto first = h.call("get_api_config");
  EXPECT_EQ(first, R"(ok:{"port":41234,"token":"0b7c6a52-5d7e-4f0a-9d55-0f8a36a8f6f1"})");
  EXPECT_EQ(h.call("get_api_config"), first);
}

TEST(SystemCommands, PortalUrl) {
  struct Case {
    std::string base, path, out;
  } cases[] = {
      {"https://portal.example", "/help/terms", "ok:https://portal.example/help/terms"},
      {"https://portal.example///", "/x", "ok:https://portal.example/x"},
      {"https://portal.example/", "/", "ok:https://portal.example/"},
      {"///", "/x", "err:platform.portal_base is empty"},
      {"https://portal.example", "", "err:path must start with '/', got ''"},
      {"https://portal.example", "help", "err:path must start with '/', got 'help'"},
  };
  for (const auto& c : cases) {
    const auto r = sys::portal_url(c.base, c.path);
    const std::string got = r ? "ok:" + *r : "err:" + r.error();
    EXPECT_TRUE(got.starts_with(c.out)) << got;
  }
}

TEST(SystemCommands, OpenLocalPathIsConfinedToTheDataDirectory) {
  TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data / "sub");
  std::filesystem::create_directories(tmp / "data-other");
  std::ofstream(data / "sub" / "f.txt") << "x";
  std::ofstream(tmp / "outside.txt") << "x";
  std::filesystem::create_symlink(tmp / "outside.txt", data / "link-out");
  std::filesystem::create_symlink(data / "sub" / "f.txt", tmp / "link-in");

  struct Case {
    std::filesystem::path path;
    std::string out;
  } cases[] = {
      {data, "ok"},
      {data / "sub" / "f.txt", "ok"},
      {data / "sub" / ".." / "sub" / "f.txt", "ok"},
      {tmp / "link-in", "ok"},
      {data / "link-out", "err:路径越出数据目录,拒绝打开"},
      {tmp / "data-other", "err:路径越出数据目录,拒绝打开"},
      {tmp / "outside.txt", "err:路径越出数据目录,拒绝打开"},
      {data / "missing.txt", "err:文件不存在: " + (data / "missing.txt").string()},
  };
  for (const auto& c : cases) {
    const auto r = sys::confine_to_data_dir(data, c.path.string());
    EXPECT_EQ(r ? std::string("ok") : "err:" + r.error(), c.out) << c.path;
  }
  EXPECT_TRUE(sys::confine_to_data_dir(tmp / "gone", "/").error().starts_with("数据目录不可达: "));

  // A relative path counts from the working directory, not from the data directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(data);
  EXPECT_TRUE(sys::confine_to_data_dir(data, "sub/f.txt"));
  std::filesystem::current_path(tmp.path());
  EXPECT_FALSE(sys::confine_to_data_dir(data, "sub/f.txt"));
  std::filesystem::current_path(cwd);
}

TEST(SystemCommands, OpenCommandsThroughTheRegistry) {
  TempDir tmp;
  CommandHarness h;
  std::optional<std::filesystem::path> mounted;
  sys::register_commands(
      h.registry,
      {[] { return shell::Result<std::string>("https://p.example/"); }, [&] { return mounted; }});
  EXPECT_EQ(h.call("get_portal_url", R"({"path":"/wallet"})"), R"(ok:"https://p.example/wallet")");
  EXPECT_TRUE(
      h.call("open_local_path", R"({"path":"/"})").starts_with("err:no account is mounted"));
  mounted = tmp.path();
  const auto inside = tmp.path().string();
  EXPECT_EQ(h.call("open_local_path", R"({"path":")" + inside + R"("})"), "ok:null");
  EXPECT_EQ(h.call("open_external_url", R"({"url":"https://example.com/a"})"), "ok:null");
  EXPECT_EQ(h.call("open_external_url", R"({"url":"file:///etc/passwd"})"),
            "err:open 'file:///etc/passwd': only http, https and mailto addresses can be opened");
  h.shell.fail_open = "no handler";
  EXPECT_EQ(h.call("open_external_url", R"({"url":"mailto:a@b.c"})"),
            "err:open 'mailto:a@b.c': no handler");
  EXPECT_EQ(h.shell.opened(),
            (std::vector<std::string>{std::filesystem::canonical(tmp.path()).string(),
                                      "https://example.com/a"}));
}

TEST(SystemCommands, ExternalUrlSchemes) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {{"https://example.com", true},
               {"HTTP://example.com/x", true},
               {"mailto:a@b.c", true},
               {"javascript:alert(1)", false},
               {"file:///etc/passwd", false},
               {"example.com", false},
               {"https:///path", false},
               {"mailto:", false},
               {"tel:123", false}};
  for (const auto& c : cases) EXPECT_EQ(sys::external_url_allowed(c.url), c.allowed) << c.url;
}

TEST(DeviceCommands, DecodeThenReportTheFeatureDisabled) {
  CommandHarness h;
  sys::register_iot_commands(h.registry);
  EXPECT_EQ(h.registry.size(), 23u);
  EXPECT_EQ(h.call("iot_get_state"), "err:biz_iot disabled");
  EXPECT_EQ(h.call("iot_handover"), "err:biz_iot disabled");
  EXPECT_EQ(h.call("iot_set_broker", R"({"host":"h","port":1883,"username":"u","password":null})"),
            "err:biz_iot disabled");
  EXPECT_EQ(h.call("iot_set_broker", R"({"host":"h","username":"u"})"),
            "err:invalid args `port` for command `iot_set_broker`: command iot_set_broker missing "
            "required key port");
  EXPECT_EQ(h.call("iot_set_property", R"({"deviceId":"d","property":"p","value":null})"),
            "err:biz_iot disabled");
  EXPECT_TRUE(h.call("iot_simulate_event",
                     R"({"deviceId":"d","kind":"k","payload":{},"isSimulated":"yes"})")
                  .starts_with("err:invalid args `isSimulated`"));
}

TEST(AllCommands, TheRegistryHoldsThisLayersCommands) {
  CommandHarness h;
  auto managed = std::make_shared<state::StateManager>();
  app::register_all_commands(h.registry, managed, {}, {});
  for (const char* name :
       {"get_api_config", "menu_sync", "open_agent_stage_window", "close_agent_stage_window",
        "open_browser_popout_window", "close_browser_popout_window", "agent_stage_select_tab",
        "get_portal_url", "open_local_path", "open_external_url", "iot_get_state", "get_settings",
        "update_settings", "list_accounts", "get_active_account_id", "set_active_account",
        "mount_account", "unmount_account", "request_restart", "catalog_list_all",
        "catalog_delete", "entity_get_channel"}) {
    EXPECT_TRUE(h.registry.contains(name)) << name;
  }
  EXPECT_EQ(h.registry.size(), 21u + 23u);
  EXPECT_EQ(h.call("get_settings"), "err:application state is not ready yet");
  EXPECT_EQ(h.call("entity_get_channel", R"({"channelId":"a.b"})"), "err:no account is signed in");

  // The portal address comes from the configuration the container holds.
  auto config = config::AppConfig::make_default();
  config.platform.portal_base = "https://portal.example/";
  ASSERT_TRUE(managed->manage(state::AppState::create(config, nullptr)));
  EXPECT_EQ(h.call("get_portal_url", R"({"path":"/x"})"), "ok:\"https://portal.example/x\"");
  EXPECT_TRUE(h.call("get_settings").starts_with("ok:{"));
}

}  // namespace
}  // namespace nolva::testing
