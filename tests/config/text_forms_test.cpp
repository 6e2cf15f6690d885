#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/toml_form.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::config {
namespace {

// Fixes the directory-based defaults so texts can be compared exactly.
class TextForms : public ::testing::Test {
 protected:
  nolva::testing::ScopedEnv xdg_{"XDG_DATA_HOME", "/data"};
  nolva::testing::ScopedEnv home_{"HOME", "/home/u"};
};

TEST_F(TextForms, DefaultFileLayout) {
  const auto text = AppConfig::make_default().to_toml();
  ASSERT_TRUE(text) << text.error();
  std::string roles;
  for (const char* role : {"chat", "analysis", "assist", "vision", "knowledge_analysis"}) {
    roles += std::string("\n[models.roles.") + role + "]\nprimary = \"\"\nfallbacks = []\n";
  }
  EXPECT_EQ(*text,
            "[general]\n"
            "language = \"zh-CN\"\n"
            "theme = \"system\"\n"
            "data_directory = \"/data/nolvaai-agent\"\n"
            "\n[models]\n"
            "default_temperature = 0.699999988079071\n"
            "default_max_tokens = 4096\n"
            "auto_fallback = true\n"
            "instances = []\n" +
                roles +
                "\n[platform]\n"
                "api_base = \"https://www.nolvaai.com/api/v1\"\n"
                "ws_url = \"wss://www.nolvaai.com/api/v1/ws\"\n"
                "portal_base = \"https://www.nolvaai.com\"\n"
                "gateway_base = \"https://token.nolvaai.com\"\n"
                "presets_dir = \"/home/u/.nolvaai/presets\"\n"
                "\n[advanced]\n"
                "log_level = \"info\"\n"
                "max_concurrent_tools = 5\n"
                "request_timeout_secs = 120\n"
                "\n[js_runtime]\n"
                "effect_max_concurrency = 12\n"
                "heap_limit_mb = 256\n"
                "\n[agents]\n"
                "user_dirs = [\"/data/nolvaai-agent/agents\"]\n"
                "\n[browser_bridge]\n"
                "bind = \"127.0.0.1\"\n"
                "port = 7321\n"
                "allow_lan = false\n"
                "known_clients = []\n"
                "known_clients_max = 32\n"
                "html_cache_capacity = 500\n"
                "\n[browser_bridge.vault]\n"
                "custom_root = \"\"\n"
                "max_size_gb = 5.0\n"
                "retention_days_snapshots = 30\n"
                "retention_days_pipeline_runs_success = 7\n"
                "retention_days_pipeline_runs_failure = 30\n"
                "retention_days_downloads = 90\n"
                "retention_days_chat_images = 365\n"
                "retention_days_product_images = 365\n"
                "retention_days_qrcodes = 7\n"
                "retention_days_misc = 30\n"
                "cleanup_interval_hours = 24\n"
                "\n[browser_bridge.managed]\n"
                "executable = \"\"\n"
                "idle_minutes = 10\n"
                "show_window = false\n"
                "viewport_width = 1280\n"
                "viewport_zoom = 125\n"
                "\n[task_files]\n"
                "max_task_mb = 512\n"
                "max_total_gb = 5.0\n"
                "retention_days_archived = 30\n"
                "retention_days_abandoned = 7\n"
                "cleanup_interval_hours = 24\n"
                "keep_versions_per_key = 3\n");
  auto back = AppConfig::from_toml(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, AppConfig::make_default());
}

TEST_F(TextForms, ListsAndNestedRecordsLayout) {
  AppConfig cfg;
  cfg.agents.user_dirs = {"/a", "/b"};
  cfg.general.theme = "a\x7f\"b\\";
  cfg.advanced.http_proxy = "";
  cfg.models.instances.push_back({.id = "m1",
                                  .api_key = "secret",
                                  .enabled = true,
                                  .capabilities = 10,
                                  .mode = ModelSource::Gateway});
  cfg.models.instances.push_back({.id = "m2"});
  cfg.models.roles.chat = {"m1", {"b", "a", "b"}};
  cfg.browser_bridge.token = "bridge-secret";
  cfg.browser_bridge.known_clients.push_back({"c1", "Work", "UA", "1.0", 100, 200});
  const auto text = cfg.to_toml();
  ASSERT_TRUE(text) << text.error();
  const auto has = [&](std::string_view piece) {
    EXPECT_NE(text->find(piece), std::string::npos) << piece << "\n---\n" << *text;
  };
  has("theme = \"a\\u007f\\\"b\\\\\"\n");
  has("\n[agents]\nuser_dirs = [\n    \"/a\",\n    \"/b\",\n]\n");
  has("\n[advanced]\nhttp_proxy = \"\"\nlog_level");
  has("auto_fallback = true\n\n[[models.instances]]\n");
  has("[[models.instances]]\nid = \"m1\"\nname = \"\"\nprovider = \"\"\nmodel_id = \"\"\n"
      "api_key = \"\"\nenabled = true\ncapabilities = 10\nmode = \"gateway\"\n"
      "\n[[models.instances]]\nid = \"m2\"\nname = \"\"\nprovider = \"\"\nmodel_id = \"\"\n"
      "api_key = \"\"\nenabled = false\nmode = \"direct\"\n\n[models.roles.chat]\n"
      "primary = \"m1\"\nfallbacks = [\n    \"b\",\n    \"a\",\n    \"b\",\n]\n");
  has("\n[browser_bridge]\nbind = \"127.0.0.1\"\nport = 7321\nallow_lan = false\n"
      "known_clients_max = 32\nhtml_cache_capacity = 500\n"
      "\n[[browser_bridge.known_clients]]\ninstance_id = \"c1\"\nprofile_label = \"Work\"\n"
      "user_agent = \"UA\"\nversion = \"1.0\"\nfirst_seen = 100\nlast_seen = 200\n"
      "\n[browser_bridge.vault]\n");
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_EQ(text->find("bridge-secret"), std::string::npos);
  // Everything but the credentials comes back.
  auto back = AppConfig::from_toml(*text);
  ASSERT_TRUE(back) << back.error();
  AppConfig expected = cfg;
  expected.models.instances[0].api_key.clear();
  expected.browser_bridge.token.clear();
  EXPECT_EQ(*back, expected);
}

TEST_F(TextForms, WritingRefusesU64AboveSignedRange) {
  AppConfig cfg;
  cfg.advanced.request_timeout_secs = 9223372036854775808ull;
  EXPECT_EQ(cfg.to_toml().error(), "out-of-range value for u64 type");
  cfg.advanced.request_timeout_secs = 9223372036854775807ull;
  EXPECT_TRUE(cfg.to_toml());
}

struct TomlCase {
  const char* name;
  const char* toml;
  const char* error;  // empty: reads fine
};

TEST_F(TextForms, TomlReadingRules) {
  const TomlCase cases[] = {
      {"unknown table and keys are ignored",
       "[extra]\na = 1\n[general]\nLanguage = \"x\"\nx = {a = [1]}\n", ""},
      {"float for u32", "[advanced]\nmax_concurrent_tools = 5.0\n",
       "invalid type: floating point `5.0`, expected u32"},
      {"negative u32", "[advanced]\nmax_concurrent_tools = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {"u32 above range", "[advanced]\nmax_concurrent_tools = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 max", "[advanced]\nmax_concurrent_tools = 4294967295\n", ""},
      {"float for u64", "[advanced]\nrequest_timeout_secs = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"string for list", "[agents]\nuser_dirs = \"/x\"\n",
       "invalid type: string \"/x\", expected a sequence"},
      {"section as string", "general = \"x\"\n",
       "invalid type: string \"x\", expected struct GeneralConfig"},
      {"port too large", "[browser_bridge]\nport = 70000\n",
       "invalid value: integer `70000`, expected u16"},
      {"port as text", "[browser_bridge]\nport = \"7321\"\n",
       "invalid type: string \"7321\", expected u16"},
      {"negative usize", "[browser_bridge]\nknown_clients_max = -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"client without label", "[[browser_bridge.known_clients]]\ninstance_id = \"a\"\n",
       "missing field `profile_label`"},
      {"client without both", "[[browser_bridge.known_clients]]\nversion = \"1\"\n",
       "missing field `instance_id`"},
      {"short positional client", "[browser_bridge]\nknown_clients = [[\"a\"]]\n",
       "invalid length 1, expected struct KnownClient with 6 elements"},
      {"role as string", "[models.roles]\nchat = \"m1\"\n",
       "invalid type: string \"m1\", expected struct RoleAssignmentConfig"},
      {"primary as number", "[models.roles.chat]\nprimary = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"mode capitalised", "[[models.instances]]\nmode = \"Gateway\"\n",
       "unknown variant `Gateway`, expected `direct` or `gateway`"},
      {"mode as table", "[[models.instances]]\nmode = { gateway = {} }\n", ""},
      {"mode empty table", "[[models.instances]]\nmode = {}\n",
       "wanted exactly 1 element, found 0 elements"},
      {"mode two keys", "[[models.instances]]\nmode = { direct = {}, gateway = [] }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"mode number", "[[models.instances]]\nmode = 1\n", "wanted string or table"},
      {"mode date", "[[models.instances]]\nmode = 1979-05-27\n", "wanted string or table"},
      {"temperature float for u32", "[models]\ndefault_max_tokens = 4096.0\n",
       "invalid type: floating point `4096.0`, expected u32"},
      {"zoom float", "[browser_bridge.managed]\nviewport_zoom = 1.5\n",
       "invalid type: floating point `1.5`, expected u32"},
      {"show_window text", "[browser_bridge.managed]\nshow_window = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"vault as string", "[browser_bridge]\nvault = \"x\"\n",
       "invalid type: string \"x\", expected struct BrowserVaultConfig"},
      {"usize -1", "[js_runtime]\neffect_max_concurrency = -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"keep versions float", "[task_files]\nkeep_versions_per_key = 2.5\n",
       "invalid type: floating point `2.5`, expected u32"},
      {"both task budget names", "[task_files]\nmax_task_mb = 1\nmax_ws_mb = 2\n",
       "duplicate field `max_task_mb`"},
      {"both task budget names reversed", "[task_files]\nmax_ws_mb = 2\nmax_task_mb = 1\n",
       "duplicate field `max_task_mb`"},
      {"f64 as string", "[task_files]\nmax_total_gb = \"5\"\n",
       "invalid type: string \"5\", expected f64"},
      {"duplicate key", "[general]\nlanguage = \"a\"\nlanguage = \"b\"\n",
       "duplicate key `language` in table `general`"},
      {"duplicate root key", "a = 1\na = 2\n", "duplicate key `a` in document root"},
      {"duplicate table", "[general]\n[general]\n", "duplicate key `general` in document root"},
      {"syntax error", "[general\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto r = AppConfig::from_toml(c.toml);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST_F(TextForms, TomlErrorsArePlacedAtTheValue) {
  auto r = AppConfig::from_toml("[general]\nlanguage = \"en\"\n\n[browser_bridge]\nport = 70000\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "TOML parse error at line 5, column 8\n"
            "  |\n"
            "5 | port = 70000\n"
            "  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16\n");
  auto missing = AppConfig::from_toml("[[browser_bridge.known_clients]]\ninstance_id = \"a\"\n");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("TOML parse error at line ")) << missing.error();
  auto dup = AppConfig::from_toml("[general]\ntheme = \"a\"\ntheme = \"b\"\n");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("TOML parse error at line 3, column 1\n")) << dup.error();
}

TEST_F(TextForms, TomlValuesAndDefaults) {
  auto r = AppConfig::from_toml(
      "[models]\ndefault_temperature = 1\n[[models.instances]]\nid = \"x\"\ncapabilities = 10\n"
      "max_concurrent = 0\n[models.roles.chat]\nfallbacks = [\"a\", \"b\"]\n"
      "[task_files]\nmax_ws_mb = 100\nmax_total_gb = 2\n"
      "[browser_bridge]\ntoken = \"in-file\"\n[browser_bridge.vault]\nmax_size_gb = nan\n"
      "[advanced]\nlog_level = \"debug\"\n[agents]\nuser_dirs = []\n"
      "[platform]\npresets_dir = \"/p\"\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->models.default_temperature, 1.0f);
  ASSERT_EQ(r->models.instances.size(), 1u);
  const auto& inst = r->models.instances[0];
  EXPECT_EQ(inst.capabilities, 10u);
  EXPECT_EQ(inst.max_concurrent, 0u);
  EXPECT_FALSE(inst.enabled);
  EXPECT_EQ(inst.mode, ModelSource::Direct);
  EXPECT_EQ(r->models.roles.chat.primary, "");
  EXPECT_EQ(r->models.roles.chat.fallbacks, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->models.roles.vision.empty());
  EXPECT_EQ(r->task_files.max_task_mb, 100u);
  EXPECT_EQ(r->task_files.max_total_gb, 2.0);
  EXPECT_EQ(r->browser_bridge.token, "in-file");
  EXPECT_TRUE(std::isnan(r->browser_bridge.vault.max_size_gb));
  EXPECT_FALSE(r->advanced.http_proxy);
  EXPECT_EQ(r->advanced.max_concurrent_tools, 5u);
  EXPECT_TRUE(r->agents.user_dirs.empty());
  EXPECT_EQ(r->platform.api_base, kDefaultApiBase);
  EXPECT_FALSE(r->platform.poll_interval_secs);
  const auto text = r->to_toml();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("default_temperature = 1.0\n"), std::string::npos);
  EXPECT_NE(text->find("max_task_mb = 100\n"), std::string::npos);
  EXPECT_EQ(text->find("max_ws_mb"), std::string::npos);
  EXPECT_NE(text->find("max_size_gb = nan\n"), std::string::npos);
  EXPECT_NE(text->find("user_dirs = []\n"), std::string::npos);
}

TEST_F(TextForms, PositionalSections) {
  auto r = AppConfig::from_toml(
      "advanced = [\"http://p\", \"warn\"]\n"
      "platform = [\"a\", \"b\", \"c\", \"d\", \"e\", 5, \"extra\"]\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->advanced.http_proxy, "http://p");
  EXPECT_EQ(r->advanced.log_level, "warn");
  EXPECT_EQ(r->advanced.request_timeout_secs, 120u);
  EXPECT_EQ(r->platform.poll_interval_secs, 5u);
}

TEST_F(TextForms, JsonForm) {
  AppConfig cfg;
  const std::string text = util::json::dump(cfg.to_json());
  EXPECT_NE(
      text.find(
          R"("advanced":{"http_proxy":null,"log_level":"info","max_concurrent_tools":5,"request_timeout_secs":120})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("default_temperature":0.7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("token":"")"), std::string::npos);
  EXPECT_EQ(text.find("poll_interval_secs"), std::string::npos);
  EXPECT_NE(text.find(R"("roles":{"chat":{"primary":"","fallbacks":[]},)"), std::string::npos);

  cfg.models.instances.push_back({.id = "x", .api_key = "k"});
  cfg.browser_bridge.known_clients.push_back({"c", "p", "", "", 1, 2});
  cfg.browser_bridge.token = "t";
  cfg.advanced.http_proxy = "";
  cfg.advanced.request_timeout_secs = 9223372036854775808ull;
  const std::string full = util::json::dump(cfg.to_json());
  EXPECT_NE(
      full.find(
          R"("instances":[{"id":"x","name":"","provider":"","model_id":"","api_base":null,"api_key":"k","enabled":false,"mode":"direct"}])"),
      std::string::npos);
  auto doc = util::json::parse(full);
  ASSERT_TRUE(doc);
  auto back = AppConfig::from_json(doc->value, doc->duplicates.get());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(util::json::dump(back->to_json()), full);

  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"advanced":{"poll":1,"http_proxy":null}})", "ok"},
      {R"({"platform":{"poll_interval_secs":null}})", "ok"},
      {R"({"general":{"language":null}})",
       "general.language: invalid type: null, expected a string"},
      {R"({"models":{"instances":[{"mode":{"gateway":1}}]}})",
       "models.instances[0].mode.gateway: invalid type: integer `1`, expected unit"},
      {R"({"models":{"instances":[{"mode":1}]}})",
       "models.instances[0].mode: invalid type: integer `1`, expected string or map"},
      {R"({"browser_bridge":{"known_clients":[{"instance_id":"a","profile_label":"b","last_seen":9223372036854775808}]}})",
       "browser_bridge.known_clients[0].last_seen: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {R"({"browser_bridge":{"vault":{"max_size_gb":null}}})",
       "browser_bridge.vault.max_size_gb: invalid type: null, expected f64"},
      {R"({"general":{},"general":{}})", "duplicate field `general`"},
      {R"({"browser_bridge":{"known_clients":[["a","b",1]]}})",
       "browser_bridge.known_clients[0][2]: invalid type: integer `1`, expected a string"},
      {R"([{}, {}, {}, {}, {}, {}, {}, {}, {}])",
       "invalid length 9, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    auto d = util::json::parse(c.json);
    ASSERT_TRUE(d) << c.json;
    auto r = AppConfig::from_json(d->value, d->duplicates.get());
    EXPECT_EQ(r ? "ok" : r.error().text(), c.text) << c.json;
  }
}

TEST_F(TextForms, DataHomeMustBeAbsolute) {
  nolva::testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  nolva::testing::ScopedEnv relative_home("HOME", "relative");
  GeneralConfig g;
  EXPECT_EQ(g.data_directory, "relative/.local/share/nolvaai-agent");
  nolva::testing::ScopedEnv relative_xdg("XDG_DATA_HOME", "rel");
  EXPECT_EQ(GeneralConfig{}.data_directory, "relative/.local/share/nolvaai-agent");
}

}  // namespace
}  // namespace nolva::config
