#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/command_harness.hpp"
#include "commands/settings/settings_commands.hpp"
#include "config/shared_config.hpp"

namespace nolva::commands::settings {
namespace {

config::AppConfig with_secrets() {
  auto cfg = config::AppConfig::make_default();
  config::ModelInstanceConfig a;
  a.id = "a";
  a.api_key = "sk-a";
  config::ModelInstanceConfig b;
  b.id = "b";
  cfg.models.instances = {a, b};
  cfg.browser_bridge.token = "brg_secret";
  return cfg;
}

class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    register_commands(h.registry, ConfigAccess{[this] { return shared.snapshot(); },
                                               [this](const auto& f) { return shared.update(f); }});
  }
  boost::json::value get() {
    const auto answer = h.call("get_settings");
    EXPECT_TRUE(answer.starts_with("ok:")) << answer;
    return boost::json::parse(answer.substr(3));
  }
  std::string update(const boost::json::value& v) {
    boost::json::object args;
    args["newConfig"] = v;
    return h.call("update_settings", boost::json::serialize(args));
  }

  config::SharedConfig shared{with_secrets()};
  testing::CommandHarness h;
};

TEST_F(SettingsCommands, SecretsLeaveOnlyMaskedWithAFlag) {
  const auto v = get();
  const auto& instances = v.at("models").at("instances").as_array();
  EXPECT_EQ(instances[0].at("api_key").as_string(), kSecretMask);
  EXPECT_EQ(instances[0].at("has_api_key").as_bool(), true);
  EXPECT_EQ(instances[1].at("api_key").as_string(), "");
  EXPECT_EQ(instances[1].at("has_api_key").as_bool(), false);
  EXPECT_EQ(v.at("browser_bridge").at("token").as_string(), kSecretMask);
  EXPECT_EQ(v.at("browser_bridge").at("has_token").as_bool(), true);
  EXPECT_EQ(boost::json::serialize(v).find("sk-a"), std::string::npos);
  EXPECT_EQ(boost::json::serialize(v).find("brg_secret"), std::string::npos);
}

TEST_F(SettingsCommands, MaskedValuesSentBackMeanUnchanged) {
  auto v = get();
  v.at("general").as_object()["language"] = "en";
  auto& instances = v.at("models").at("instances").as_array();
  instances[1].as_object()["api_key"] = "sk-b-new";
  ASSERT_TRUE(update(v).starts_with("ok:"));
  const auto now = shared.snapshot();
  EXPECT_EQ(now.general.language, "en");
  EXPECT_EQ(now.models.instances[0].api_key, "sk-a");
  EXPECT_EQ(now.models.instances[1].api_key, "sk-b-new");
  EXPECT_EQ(now.browser_bridge.token, "brg_secret");
  EXPECT_EQ(get().at("general").at("language").as_string(), "en");

  // Clearing a key is a real change; a mask on an instance that had no key stays empty.
  instances[0].as_object()["api_key"] = "";
  instances[1].as_object()["id"] = "renamed";
  instances[1].as_object()["api_key"] = kSecretMask;
  ASSERT_TRUE(update(v).starts_with("ok:"));
  EXPECT_EQ(shared.snapshot().models.instances[0].api_key, "");
  EXPECT_EQ(shared.snapshot().models.instances[1].api_key, "");
}

TEST_F(SettingsCommands, UndecodableConfigurationChangesNothing) {
  const auto before = shared.snapshot();
  auto v = get();
  v.at("advanced").as_object()["max_concurrent_tools"] = 5.0;
  const auto bad_type = update(v);
  EXPECT_TRUE(bad_type.starts_with("err:")) << bad_type;
  EXPECT_NE(bad_type.find("invalid type: floating point `5.0`, expected u32"), std::string::npos)
      << bad_type;
  EXPECT_TRUE(update(boost::json::value("not an object")).starts_with("err:"));
  EXPECT_TRUE(h.call("update_settings", "{}").starts_with("err:"));
  EXPECT_EQ(shared.snapshot(), before);
}

}  // namespace
}  // namespace nolva::commands::settings
