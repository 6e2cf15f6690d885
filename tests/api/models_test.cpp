#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "api/models/routes.hpp"
#include "api_fixture.hpp"
#include "secrets/credential_store.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/account_config.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

// A mounted account with its own router, service and file credential store, and a fake
// model provider on 127.0.0.1.
class ModelsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    secrets_ = nolva::secrets::file_credential_store(dir_.path() / "secrets");
    service_ =
        std::make_shared<llm::service::LlmService>(std::make_shared<llm::router::ModelRouter>());
    ModelHandles handles{service_, secrets_, account_dir_};
    state_.models = [handles]() -> std::optional<ModelHandles> { return handles; };
    provider_.start();
    start();
  }
  void TearDown() override { provider_.stop(); }

  bj::value json_ok(const std::string& method, const std::string& path, const std::string& body) {
    const auto r = body.empty() ? call(method, path) : json_call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parse_body(r);
  }

  std::string add(const bj::object& body) {
    auto v = json_ok("POST", "/api/models", bj::serialize(body));
    return std::string(v.at("id").as_string());
  }

  bj::object listed(const std::string& id) {
    const auto list = json_ok("GET", "/api/models", "");
    for (const auto& e : list.as_array()) {
      if (e.at("id") == bj::value(id)) return e.as_object();
    }
    ADD_FAILURE() << "instance " << id << " not listed";
    return {};
  }

  std::string file_text() const {
    std::ifstream in(std::filesystem::path(account_dir_) / "models.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<nolva::secrets::CredentialStore> secrets_;
  std::shared_ptr<llm::service::LlmService> service_;
  fakes::FakeLlmProvider provider_{runtime_.executor()};
};

constexpr std::string_view kOpenAiKey = "sk-openai-0123456789";
constexpr std::string_view kAnthropicKey = "sk-ant-abcdefghijkl";

TEST_F(ModelsApiTest, OpenAiInstanceIsTestedAndServesTheChatRole) {
  const auto id = add({{"modelId", "my-local-model"},
                       {"apiKey", kOpenAiKey},
                       {"apiBase", provider_.base_url() + "/v1/"}});
  EXPECT_TRUE(id.starts_with("inst-") && id.size() == 13) << id;

  const auto test = json_ok("POST", "/api/models/" + id + "/test", "");
  EXPECT_EQ(test.at("ok"), bj::value(true)) << bj::serialize(test);
  EXPECT_TRUE(test.as_object().contains("latencyMs"));
  const auto sent = provider_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(bj::parse(sent[0].body), bj::parse(R"({"model":"my-local-model","max_tokens":1,)"
                                               R"("messages":[{"role":"user","content":"hi"}]})"));

  const auto role =
      json_ok("PUT", "/api/models/roles/chat", bj::serialize(bj::object{{"primaryModelId", id}}));
  EXPECT_EQ(role.at("primary"), bj::value(id));
  const auto roles = json_ok("GET", "/api/models/roles", "");
  EXPECT_EQ(roles.at("chat").at("active"), bj::value(id));
  EXPECT_EQ(roles.at("chat").at("isOverridden"), bj::value(false));

  const auto item = listed(id);
  EXPECT_EQ(item.at("status"), bj::value("available"));
  EXPECT_EQ(item.at("provider"), bj::value("custom"));
  EXPECT_EQ(item.at("roles"), bj::parse(R"(["chat"])"));
  EXPECT_EQ(json_ok("GET", "/api/models/health", "").at(id), bj::value("available"));
  EXPECT_TRUE(service_->router().resolve(llm::instance::ModelRole::Chat).has_value());
}

TEST_F(ModelsApiTest, AnthropicInstanceIsTestedOnTheMessagesPath) {
  const auto id = add({{"modelId", "claude-sonnet-4-6"},
                       {"apiKey", kAnthropicKey},
                       {"apiBase", provider_.base_url()}});
  const auto item = listed(id);
  EXPECT_EQ(item.at("provider"), bj::value("anthropic"));
  EXPECT_EQ(item.at("name"), bj::value("Claude Sonnet 4.6"));
  EXPECT_EQ(item.at("tested"), bj::value(false));  // available, but never answered

  const auto test = json_ok("POST", "/api/models/" + id + "/test", "");
  EXPECT_EQ(test.at("ok"), bj::value(true)) << bj::serialize(test);
  EXPECT_EQ(listed(id).at("tested"), bj::value(true));
  const auto sent = provider_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/messages");
  EXPECT_EQ(net::find_header(sent[0].headers, "x-api-key").value_or(""), kAnthropicKey);
  EXPECT_EQ(net::find_header(sent[0].headers, "anthropic-version").value_or(""), "2023-06-01");
}

TEST_F(ModelsApiTest, PaymentRequiredMarksTheInstanceOutOfQuota) {
  const auto id =
      add({{"modelId", "m"}, {"apiKey", kOpenAiKey}, {"apiBase", provider_.base_url() + "/v1"}});
  provider_.enqueue(fakes::Reply::error(402));
  const auto test = json_ok("POST", "/api/models/" + id + "/test", "");
  EXPECT_EQ(test.at("ok"), bj::value(false));
  EXPECT_EQ(test.at("error"), bj::value("余额不足，请充值后重试 (HTTP 402)"));
  EXPECT_EQ(listed(id).at("status"), bj::value("quotaexhausted"));
  EXPECT_EQ(json_ok("GET", "/api/models/health", "").at(id), bj::value("quotaexhausted"));

  // A later successful test brings it back.
  EXPECT_EQ(json_ok("POST", "/api/models/" + id + "/test", "").at("ok"), bj::value(true));
  EXPECT_EQ(listed(id).at("status"), bj::value("available"));
}

TEST_F(ModelsApiTest, KeysAreMaskedAndTheMaskSentBackKeepsTheKey) {
  const auto id =
      add({{"modelId", "m"}, {"apiKey", kOpenAiKey}, {"apiBase", provider_.base_url() + "/v1"}});
  const auto masked = std::string(listed(id).at("apiKey").as_string());
  EXPECT_EQ(masked, "sk-o...6789");

  json_ok("PATCH", "/api/models/" + id, bj::serialize(bj::object{{"apiKey", masked}}));
  EXPECT_EQ(service_->router().get_instance(id)->api_key, kOpenAiKey);
  json_ok("PATCH", "/api/models/" + id, bj::serialize(bj::object{{"api_key", "new-key"}}));
  EXPECT_EQ(service_->router().get_instance(id)->api_key, "new-key");
  EXPECT_EQ(listed(id).at("apiKey"), bj::value("****"));

  // No answer of the group carries a key in the clear.
  for (const auto* path : {"/api/models", "/api/models/health", "/api/models/roles"}) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.body.find("new-key"), std::string::npos) << path;
  }
}

TEST_F(ModelsApiTest, SettingsFileHoldsNoKeys) {
  const auto id =
      add({{"modelId", "m"}, {"apiKey", kOpenAiKey}, {"apiBase", "http://127.0.0.1:1"}});
  const auto text = file_text();
  EXPECT_NE(text.find(id), std::string::npos);
  EXPECT_EQ(text.find(kOpenAiKey), std::string::npos);
  const auto stored = secrets_->get(llm::account_config::instance_key_entry(account_dir_, id));
  EXPECT_EQ(stored.value_or(""), kOpenAiKey);
}

TEST(ModelsMask, InstanceKeyByLength) {
  struct Case {
    std::string key, masked;
  };
  for (const auto& c : {Case{"", ""}, Case{"12345678", "****"}, Case{"123456789", "1234...6789"}}) {
    EXPECT_EQ(models::mask_key(c.key), c.masked) << c.key;
  }
}

TEST_F(ModelsApiTest, RefusalsAndUnknowns) {
  EXPECT_EQ(json_call("PATCH", "/api/models/nope", "{}").status, 404);
  EXPECT_EQ(json_call("POST", "/api/models", R"({"modelId":"m"})").status, 422);
  EXPECT_EQ(call("POST", "/api/models", R"({"modelId":"m","apiKey":"k"})").status, 415);
  const auto bad_role = json_call("POST", "/api/models/roles", R"({"role":"Chat","modelId":""})");
  EXPECT_EQ(bad_role.status, 400);
  EXPECT_EQ(parse_body(bad_role).at("message"), bj::value("Unknown role: Chat"));
  const auto missing = json_call("PUT", "/api/models/roles/chat",
                                 R"({"primaryModelId":"","fallbackModelIds":"ghost"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(parse_body(missing).at("message"), bj::value("Fallback instance ghost does not exist"));
  const auto test = json_ok("POST", "/api/models/ghost/test", "");
  EXPECT_EQ(test.at("error"), bj::value("Instance ghost does not exist"));
}

// Bodies go through the strict record reader: its texts, a key given twice (also under its
// other name) refused, null as absent; nothing is written on a refusal.
TEST_F(ModelsApiTest, BodiesAreReadStrictly) {
  const auto id = add({{"modelId", "m"}, {"apiKey", "sk-0123456789"}});
  const auto before = file_text();
  const std::string kPrefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/models", R"({"modelId":"m","apiKey":"a","apiKey":"b"})", 422,
       kPrefix + "duplicate field `apiKey`"},
      {"POST", "/api/models", R"({"modelId":"m","apiKey":"a","api_key":"b"})", 422,
       kPrefix + "duplicate field `apiKey`"},
      {"POST", "/api/models", R"({"modelId":"m","apiKey":null})", 422,
       kPrefix + "apiKey: invalid type: null, expected a string"},
      {"PATCH", "/api/models/" + id, R"({"rpm":"fast"})", 422,
       kPrefix + "rpm: invalid type: string \"fast\", expected u32"},
      {"PATCH", "/api/models/" + id, R"({"maxConcurrent":-1})", 422,
       kPrefix + "maxConcurrent: invalid value: integer `-1`, expected u32"},
      {"PUT", "/api/models/gateway", R"({"gateway_url":"http://gw"})", 422,
       kPrefix + "missing field `enabled`"},
      {"POST", "/api/models/roles", R"({"role":"chat","modelId":)", 400, ""},
  };
  for (const auto& c : cases) {
    const auto r = json_call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.text.empty()) EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(file_text(), before);

  // Null leaves a field as it is.
  json_ok("PATCH", "/api/models/" + id, R"({"name":null,"rpm":7})");
  EXPECT_EQ(listed(id).at("name"), bj::value("m"));
  EXPECT_EQ(listed(id).at("rpm"), bj::value(7));
}

// PUT takes its fallbacks from any JSON value; both spellings of the knowledge role select
// it, and the answer echoes the one sent.
TEST_F(ModelsApiTest, RoleFallbacksAreReadLeniently) {
  const auto a = add({{"modelId", "a"}, {"apiKey", "sk-0123456789"}});
  const auto b = add({{"modelId", "b"}, {"apiKey", "sk-0123456789"}});
  struct Case {
    std::string fallbacks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"[\"" + b + "\", 5, true, \"" + a + "\"]", {b, a}},
      {"\"" + b + "\"", {b}},
      {"\"\"", {}},
      {"7", {}},
      {"null", {}},
      {"{\"x\":1}", {}},
  };
  for (const auto& c : cases) {
    const auto body = R"({"primaryModelId":")" + a + R"(","fallbackModelIds":)" + c.fallbacks + "}";
    const auto r = json_ok("PUT", "/api/models/roles/knowledgeAnalysis", body);
    EXPECT_EQ(r.at("role"), bj::value("knowledgeAnalysis"));
    bj::array expected;
    for (const auto& e : c.expected) expected.emplace_back(e);
    EXPECT_EQ(r.at("fallbacks"), bj::value(expected)) << c.fallbacks;
    const auto roles = json_ok("GET", "/api/models/roles", "");
    EXPECT_EQ(roles.at("knowledge_analysis").at("fallbacks"), bj::value(expected)) << c.fallbacks;
  }
  json_ok("POST", "/api/models/roles",
          R"({"role":"knowledge_analysis","modelId":")" + b + R"(","fallbackModelIds":null})");
  const auto stored = llm::account_config::AccountModelsConfig::load(account_dir_, *secrets_);
  EXPECT_EQ(stored.roles.knowledge_analysis.primary, b);
  EXPECT_TRUE(stored.roles.knowledge_analysis.fallbacks.empty());
}

TEST_F(ModelsApiTest, CatalogueMarksGatewayModels) {
  auto catalog = json_ok("GET", "/api/models/catalog", "");
  EXPECT_TRUE(catalog.at("gateway_synced_at_ms").is_null());
  {
    std::ofstream out(std::filesystem::path(account_dir_) / "gateway_catalog.json");
    out << R"({"synced_at_ms":"then","models":[{"id":"claude-sonnet-4-6"}]})";
  }
  catalog = json_ok("GET", "/api/models/catalog", "");
  EXPECT_EQ(catalog.at("gateway_synced_at_ms"), bj::value("then"));
  int gateway = 0, builtin = 0;
  for (const auto& p : catalog.at("providers").as_array()) {
    for (const auto& m : p.at("models").as_array()) {
      (m.at("source") == bj::value("gateway") ? gateway : builtin)++;
    }
  }
  EXPECT_EQ(gateway, 1);
  EXPECT_GT(builtin, 0);

  const auto reg = json_ok("GET", "/api/models/registry", "").as_array();
  ASSERT_FALSE(reg.empty());
  for (std::size_t i = 1; i < reg.size(); ++i) {
    const auto key = [](const bj::value& v) {
      return std::pair{std::string(v.at("provider").as_string()),
                       std::string(v.at("name").as_string())};
    };
    EXPECT_LE(key(reg[i - 1]), key(reg[i]));
  }
}

TEST_F(ModelsApiTest, GatewayKeyIsMaskedKeptAndStoredOutsideTheFile) {
  const auto refused =
      json_call("PUT", "/api/models/gateway", R"({"enabled":true,"gateway_url":"http://gw"})");
  EXPECT_EQ(refused.status, 400);
  json_ok(
      "PUT", "/api/models/gateway",
      R"({"enabled":true,"gateway_url":" http://127.0.0.1:9// ","gateway_api_key":" gw-key-0123456789 "})");
  auto g = json_ok("GET", "/api/models/gateway", "");
  EXPECT_EQ(g.at("gatewayUrl"), bj::value("http://127.0.0.1:9"));
  EXPECT_EQ(g.at("hasKey"), bj::value(true));
  const auto masked = std::string(g.at("gatewayApiKeyMasked").as_string());
  EXPECT_EQ(masked, "gw-key\u20266789");

  // The masked form and a blank key sent back both keep the stored key.
  for (const auto& sent : {masked, std::string("   ")}) {
    json_ok(
        "PUT", "/api/models/gateway",
        bj::serialize(bj::object{
            {"enabled", true}, {"gateway_url", "http://127.0.0.1:9"}, {"gateway_api_key", sent}}));
    EXPECT_EQ(json_ok("GET", "/api/models/gateway", "").at("gatewayApiKeyMasked"),
              bj::value(masked));
  }
  EXPECT_EQ(file_text().find("gw-key-0123456789"), std::string::npos);
  EXPECT_EQ(secrets_->get(llm::account_config::gateway_key_entry(account_dir_)).value_or(""),
            "gw-key-0123456789");
}

TEST(ModelsMask, GatewayKeyByLength) {
  struct Case {
    std::string key, masked;
  };
  for (const auto& c :
       {Case{"", ""}, Case{"0123456789", "****"}, Case{"0123456789a", "012345\u2026789a"},
        Case{"01234\u00e9789abc", "****"}}) {
    EXPECT_EQ(models::mask_gateway_key(c.key), c.masked) << c.key;
  }
}

// Without a mounted account the instance routes refuse and the read-only views still answer.
class ModelsNoAccountTest : public ApiTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ModelsNoAccountTest, InstanceRoutesAnswer401) {
  const auto r = call("GET", "/api/models");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parse_body(r).at("message"), bj::value("no account mounted"));
  EXPECT_EQ(json_call("POST", "/api/models/roles", R"({"role":"Chat","modelId":""})").status, 401);
  for (const auto* path :
       {"/api/models/registry", "/api/models/catalog", "/api/models/health", "/api/models/roles"}) {
    EXPECT_EQ(call("GET", path).status, 200) << path;
  }
  const auto discover = parse_body(call("GET", "/api/models/ollama/discover"));
  EXPECT_TRUE(discover.at("ok").is_bool());
}

}  // namespace
}  // namespace nolva::api::test
