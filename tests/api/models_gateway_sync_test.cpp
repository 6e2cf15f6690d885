#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "api/models/routes.hpp"
#include "api_fixture.hpp"
#include "secrets/credential_store.hpp"
#include "business/nolvaai/gateway/client.hpp"
#include "config/shared_config.hpp"
#include "llm/account_config.hpp"
#include "fake_platform.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "platform/http.hpp"
#include "state/app_state.hpp"
#include "util/fs.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
namespace gateway = business::nolvaai::gateway;
using testing::fakes::Fault;

// A mounted account whose platform client is signed in to a fake platform on 127.0.0.1,
// which is also the gateway.
class GatewaySyncApiTest : public ApiTest {
 protected:
  void SetUp() override {
    platform_.start();
    mount_account();
    secrets_ = nolva::secrets::file_credential_store(dir_.path() / "secrets");
    service_ =
        std::make_shared<llm::service::LlmService>(std::make_shared<llm::router::ModelRouter>());
    ModelHandles handles{service_, secrets_, account_dir_};
    state_.models = [handles]() -> std::optional<ModelHandles> { return handles; };
    auto config = config::AppConfig::make_default();
    config.platform.gateway_base = " " + platform_.base_url() + "/ ";
    state_.config = std::make_shared<config::SharedConfig>(config);
    platform::http::PlatformHttpClient http(platform_.base_url());
    http.set_token(platform_.issue_token(false, 4102444800));
    state_.platform_client = std::make_shared<state::PlatformClientCell>(std::move(http));
    start();
  }
  void TearDown() override { platform_.stop(); }

  bj::value json_ok(const std::string& method, const std::string& path, const std::string& body) {
    const auto r = body.empty() ? call(method, path) : json_call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parse_body(r);
  }
  std::size_t mint_calls() const {
    std::size_t n = 0;
    for (const auto& r : platform_.requests_to("/my/api-keys")) n += r.method == "POST";
    return n;
  }
  std::optional<bj::value> catalogue_file() const {
    return gateway::load_gateway_catalog(account_dir_);
  }

  testing::fakes::FakePlatform platform_{runtime_.executor()};
  std::shared_ptr<nolva::secrets::CredentialStore> secrets_;
  std::shared_ptr<llm::service::LlmService> service_;
};

TEST_F(GatewaySyncApiTest, SyncMintsOnceAndPutsTheGatewayModelsInEffect) {
  // A direct instance of a model the gateway also offers stays as it is.
  json_ok(
      "POST", "/api/models",
      R"({"modelId":"gw-chat","apiKey":"sk-direct-0123456789","apiBase":"http://127.0.0.1:9"})");
  platform_.set_models(
      bj::array{bj::object{{"id", "gw-chat"}, {"kind", "chat"}, {"context_window", 128000}},
                bj::object{{"id", "gw-old"}, {"kind", "chat"}}});

  const auto first = json_ok("POST", "/api/models/gateway/sync", "");
  EXPECT_EQ(bj::serialize(first), R"({"ok":true,"syncedCount":2})");
  EXPECT_EQ(mint_calls(), 1u);
  const auto g = json_ok("GET", "/api/models/gateway", "");
  EXPECT_EQ(g.at("enabled"), bj::value(true));
  EXPECT_EQ(g.at("gatewayUrl"), bj::value(platform_.base_url()));
  EXPECT_EQ(g.at("hasKey"), bj::value(true));

  // The running router follows: the gateway instances and the catalogue overlay.
  auto& router = service_->router();
  ASSERT_TRUE(router.get_instance("gw-gw-chat"));
  EXPECT_TRUE(router.get_instance("gw-gw-old"));
  const auto registry = router.registry();
  const auto entry = registry->find("gw-chat");
  ASSERT_NE(entry, registry->end());
  EXPECT_EQ(entry->second.name, "Gateway Chat");
  ASSERT_TRUE(catalogue_file());
  EXPECT_EQ(catalogue_file()->at("pricing").as_array().size(), 1u);

  // The next sync reuses the stored key and drops the model the gateway no longer lists.
  platform_.set_models(bj::array{bj::object{{"id", "gw-chat"}, {"kind", "chat"}}});
  const auto second = json_ok("POST", "/api/models/gateway/sync", "");
  EXPECT_EQ(second.at("syncedCount"), bj::value(1));
  EXPECT_EQ(mint_calls(), 1u);
  EXPECT_FALSE(router.get_instance("gw-gw-old"));
  int direct = 0, gw = 0;
  const auto listed = json_ok("GET", "/api/models", "");
  for (const auto& i : listed.as_array()) {
    if (i.at("modelId") != bj::value("gw-chat")) continue;
    (i.at("mode") == bj::value("gateway") ? gw : direct)++;
  }
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(gw, 1);
}

TEST_F(GatewaySyncApiTest, ASyncThatChangesNothingKeepsTheInstancesHealth) {
  const auto added = json_ok(
      "POST", "/api/models",
      R"({"modelId":"gpt-4o","apiKey":"sk-direct-0123456789","apiBase":"http://127.0.0.1:9"})");
  const std::string id(added.at("id").as_string());
  platform_.set_models(bj::array{bj::object{{"id", "gw-chat"}, {"kind", "chat"}}});
  json_ok("POST", "/api/models/gateway/sync", "");
  auto& router = service_->router();
  router.report_error(id, llm::error::LlmError::insufficient_balance());
  const auto status_of = [&] {
    const auto listed = json_ok("GET", "/api/models", "");
    for (const auto& i : listed.as_array()) {
      if (i.at("id") == bj::value(id)) return std::string(i.at("status").as_string());
    }
    return std::string();
  };
  const std::string marked = status_of();
  ASSERT_NE(marked, "available");
  json_ok("POST", "/api/models/gateway/sync", "");
  EXPECT_EQ(status_of(), marked);
  // A change at the gateway rebuilds the router.
  platform_.set_models(bj::array{bj::object{{"id", "gw-new"}, {"kind", "chat"}}});
  json_ok("POST", "/api/models/gateway/sync", "");
  EXPECT_TRUE(router.get_instance("gw-gw-new"));
}

TEST_F(GatewaySyncApiTest, ACatalogueMissingAtTheGatewayKeepsTheStoredOne) {
  json_ok("POST", "/api/models/gateway/sync", "");
  const auto stored = catalogue_file();
  ASSERT_TRUE(stored);

  platform_.fail("/v1/models/catalog", Fault::NotFound);
  platform_.set_catalog(bj::array{bj::object{{"id", "other"}, {"name", "Other"}}});
  EXPECT_EQ(bj::serialize(json_ok("POST", "/api/models/gateway/sync", "")),
            R"({"ok":true,"syncedCount":1})");
  EXPECT_EQ(catalogue_file(), stored);
  // Still applied from the file.
  EXPECT_NE(service_->router().registry()->find("gw-chat"), service_->router().registry()->end());
}

TEST_F(GatewaySyncApiTest, FailuresEndTheSyncWithTheirError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"key rejected twice", [&] { platform_.fail("/v1/models", Fault::Unauthorized); }, 500,
       "gateway /v1/models rejected key (401/403): "},
      {"model list down", [&] { platform_.fail("/v1/models", Fault::ServerError); }, 500,
       "gateway /v1/models returned 503"},
      {"no gateway base",
       [&] {
         state_.config->update([](const config::AppConfig& c) {
           auto out = c;
           out.platform.gateway_base = "  ";
           return out;
         });
       },
       500, "platform.gateway_base 未配置"},
  };
  for (const auto& c : cases) {
    platform_.clear_faults();
    c.arrange();
    const auto r = call("POST", "/api/models/gateway/sync");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const auto body = parse_body(r);
    EXPECT_EQ(body.at("error"), bj::value(true)) << c.name;
    const std::string message(body.at("message").as_string());
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
  }
  // The first case minted a key up front and once more after the first rejection; the
  // re-minted key stays stored although the sync failed.
  EXPECT_EQ(mint_calls(), 2u);
  EXPECT_EQ(json_ok("GET", "/api/models/gateway", "").at("hasKey"), bj::value(true));
  EXPECT_FALSE(service_->router().get_instance("gw-gw-chat"));
}

// Syncs and instance saves racing each other: every saved instance, the gateway's instance
// and its key are in "models.toml" and in the running router afterwards.
TEST_F(GatewaySyncApiTest, ASyncAndModelSavesRacingEachOtherAllSurvive) {
  platform_.set_models(bj::array{bj::object{{"id", "gw-chat"}, {"kind", "chat"}}});
  constexpr int kSyncs = 8;
  constexpr int kSaves = 24;
  std::mutex mu;
  std::vector<std::string> added;
  std::thread syncs([&] {
    for (int i = 0; i < kSyncs; ++i) json_ok("POST", "/api/models/gateway/sync", "");
  });
  std::thread saves([&] {
    for (int i = 0; i < kSaves; ++i) {
      const auto body = bj::serialize(bj::object{{"modelId", "direct-" + std::to_string(i)},
                                                 {"apiKey", "sk-direct-0123456789"},
                                                 {"apiBase", "http://127.0.0.1:9"}});
      const auto v = json_ok("POST", "/api/models", body);
      std::lock_guard lock(mu);
      added.emplace_back(v.at("id").as_string());
    }
  });
  syncs.join();
  saves.join();

  ASSERT_EQ(added.size(), std::size_t(kSaves));
  const auto file = llm::account_config::AccountModelsConfig::load(account_dir_, *secrets_);
  const auto in_file = [&](std::string_view id) {
    return std::any_of(file.instances.begin(), file.instances.end(),
                       [&](const auto& i) { return i.id == id; });
  };
  for (const auto& id : added) {
    EXPECT_TRUE(in_file(id)) << id;
    EXPECT_TRUE(service_->router().get_instance(id)) << id;
  }
  EXPECT_TRUE(in_file("gw-gw-chat"));
  EXPECT_EQ(file.instances.size(), added.size() + 1);
  EXPECT_TRUE(file.gateway.enabled);
  EXPECT_FALSE(file.gateway.gateway_api_key.empty());
  EXPECT_EQ(mint_calls(), 1u);
  EXPECT_TRUE(service_->router().get_instance("gw-gw-chat"));
}

class GatewaySyncNoAccountTest : public ApiTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(GatewaySyncNoAccountTest, Answers401) {
  const auto r = call("POST", "/api/models/gateway/sync");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parse_body(r).at("message"), bj::value("no account mounted"));
}

}  // namespace
}  // namespace nolva::api::test
