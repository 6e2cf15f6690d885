#include <gtest/gtest.h>

#include <mutex>

#include "log/logging.hpp"
#include "business/nolvaai/gateway/client.hpp"
#include "business/nolvaai/gateway/sync.hpp"
#include "fixture.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::business::nolvaai::gateway {
namespace {

namespace bj = boost::json;
using config::ModelInstanceConfig;
using config::ModelSource;

// The account's model settings kept in memory, standing in for models.toml.
struct MemorySettings {
  std::mutex mu;
  AccountModelSettings settings;
  int saves = 0;
  bool fail_saves = false;

  int overlays = 0;

  ModelSettingsIo io() {
    ModelSettingsIo io;
    io.load = [this](const std::filesystem::path&) {
      std::lock_guard lock(mu);
      return settings;
    };
    io.update = [this](const std::filesystem::path&,
                       const SettingsChange& change) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      AccountModelSettings changed = settings;
      change(changed);
      if (fail_saves) return std::unexpected("disk full");
      settings = std::move(changed);
      ++saves;
      return {};
    };
    io.overlay_catalog = [this](const std::filesystem::path&) { ++overlays; };
    return io;
  }
};

ModelInstanceConfig instance(std::string id, std::string model, ModelSource mode) {
  ModelInstanceConfig i;
  i.id = std::move(id);
  i.name = i.id;
  i.model_id = std::move(model);
  i.mode = mode;
  i.enabled = true;
  return i;
}

GatewayModel model(std::string id, std::optional<std::uint32_t> ctx = {},
                   std::optional<std::uint32_t> bits = {}) {
  GatewayModel m;
  m.id = std::move(id);
  m.context_window = ctx;
  m.capabilities_bits = bits;
  return m;
}

TEST(GatewayReconcile, KeepsUserChangesAndDirectInstances) {
  AccountModelSettings s;
  s.instances.push_back(instance("direct-a", "m1", ModelSource::Direct));
  auto mine = instance("my-gw", "m1", ModelSource::Gateway);
  mine.name = "Mine";
  mine.rpm = 5;
  mine.context_window = 999;
  s.instances.push_back(mine);
  s.instances.push_back(instance("gw-gone", "gone", ModelSource::Gateway));

  const std::vector<GatewayModel> models = {model("m1", 0, 9), model("m2", 4096),
                                            model("m2", 8192)};
  EXPECT_EQ(reconcile_gateway_instances(s, models, "  https://gw.test/// ", "key-1"), 2u);
  EXPECT_EQ(s.gateway.gateway_url, "https://gw.test");
  EXPECT_EQ(s.gateway.gateway_api_key, "key-1");
  EXPECT_TRUE(s.gateway.enabled);
  ASSERT_EQ(s.instances.size(), 3u);
  EXPECT_EQ(s.instances[0].id, "direct-a");
  EXPECT_EQ(s.instances[1].name, "Mine");
  EXPECT_EQ(s.instances[1].rpm, 5u);
  EXPECT_FALSE(s.instances[1].context_window);  // 0 from the gateway means none
  EXPECT_EQ(s.instances[1].capabilities, 9u);
  EXPECT_EQ(s.instances[2].id, "gw-m2");
  EXPECT_EQ(s.instances[2].provider, "gateway");
  EXPECT_EQ(s.instances[2].context_window, 8192u);  // the later entry counts

  const auto once = s;
  EXPECT_EQ(reconcile_gateway_instances(s, models, "https://gw.test", "key-1"), 2u);
  EXPECT_EQ(s.instances, once.instances);
  EXPECT_EQ(reconcile_gateway_instances(s, {}, "https://gw.test", "key-1"), 0u);
  ASSERT_EQ(s.instances.size(), 1u);
  EXPECT_EQ(s.instances[0].mode, ModelSource::Direct);
}

TEST(GatewayCatalog, OverlayNeedsANonEmptyCatalogue) {
  nolva::testing::TempDir dir;
  int handed = 0;
  const CatalogSink sink = [&](const bj::array&) { ++handed; };
  EXPECT_FALSE(apply_catalog_overlay(sink, dir.path()));
  util::write_file_atomic(dir.path() / kCatalogFile, R"({"models":[)");
  EXPECT_FALSE(apply_catalog_overlay(sink, dir.path()));
  ASSERT_TRUE(save_gateway_catalog(dir.path(), "https://gw.test/", bj::array{}, bj::array{}));
  EXPECT_FALSE(apply_catalog_overlay(sink, dir.path()));
  ASSERT_TRUE(save_gateway_catalog(dir.path(), "https://gw.test/",
                                   bj::array{bj::object{{"id", "x"}}}, bj::array{}));
  EXPECT_TRUE(apply_catalog_overlay(sink, dir.path()));
  EXPECT_EQ(handed, 1);
  const auto text = util::read_file(dir.path() / kCatalogFile);
  EXPECT_TRUE(text.starts_with("{\n  \"synced_at_ms\": ")) << text;
  EXPECT_NE(text.find("\"gateway_url\": \"https://gw.test\""), std::string::npos);
  const auto missing = save_gateway_catalog(dir.path() / "nope", "b", bj::array{}, bj::array{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("write " + (dir.path() / "nope" / kCatalogFile).string()));
}

class GatewaySyncTest : public platform::http::test::PlatformFixture {
 protected:
  platform::http::PlatformHttpClient signed_in() {
    auto http = client();
    http.set_token(fake_.issue_token(false, 4102444800));
    return http;
  }
  std::string gateway() const { return " " + fake_.base_url() + "// "; }

  nolva::testing::TempDir dir_;
  MemorySettings settings_;
};

TEST_F(GatewaySyncTest, MintsListsReconcilesAndCachesTheCatalogue) {
  const auto http = signed_in();
  logging::LogCapture logs;
  const auto n = run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io()));
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(fake_.minted_keys().size(), 1u);
  const auto mint = fake_.requests_to("/my/api-keys");
  ASSERT_EQ(mint.size(), 1u);
  EXPECT_EQ(mint[0].body, R"({"display_name":"Desktop Model Gateway","scopes":["*"]})");
  const auto& s = settings_.settings;
  EXPECT_EQ(s.gateway.gateway_api_key, fake_.minted_keys()[0]);
  EXPECT_EQ(s.gateway.gateway_url, fake_.base_url());
  ASSERT_EQ(s.instances.size(), 1u);
  EXPECT_EQ(s.instances[0].id, "gw-gw-chat");
  EXPECT_EQ(s.instances[0].capabilities, 9u);
  EXPECT_EQ(fake_.requests_to("/v1/models")[0].header("Authorization"),
            "Bearer " + fake_.minted_keys()[0]);

  const auto catalog = load_gateway_catalog(dir_.path());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->at("gateway_url").as_string(), fake_.base_url());
  EXPECT_EQ(catalog->at("models").as_array().size(), 1u);
  EXPECT_EQ(catalog->at("pricing").as_array().size(), 1u);
  EXPECT_TRUE(
      logs.contains("gateway catalog + pricing 已落盘 gateway_catalog.json models=1 pricing=1"));
  // No secret reaches the log.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(fake_.minted_keys()[0]), std::string::npos) << r.message;
  }

  // A second sync reuses the saved key.
  run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io()));
  EXPECT_EQ(fake_.minted_keys().size(), 1u);
}

TEST_F(GatewaySyncTest, RejectedKeyIsMintedAgainOnlyOnce) {
  const auto http = signed_in();
  settings_.settings.gateway.gateway_api_key = "stale-key";
  EXPECT_EQ(run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io())), 1u);
  EXPECT_EQ(fake_.minted_keys().size(), 1u);
  EXPECT_EQ(settings_.settings.gateway.gateway_api_key, fake_.minted_keys()[0]);

  fake_.revoke_gateway_keys();
  fake_.fail("/v1/models", testing::fakes::Fault::Unauthorized);
  const auto e = run_error(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io()));
  EXPECT_EQ(e.message(),
            R"(gateway /v1/models rejected key (401/403): {"error":{"message":"token expired"}})");
  EXPECT_EQ(fake_.minted_keys().size(), 2u);
}

TEST_F(GatewaySyncTest, CatalogueFailuresKeepTheOldFile) {
  const auto http = signed_in();
  ASSERT_TRUE(
      save_gateway_catalog(dir_.path(), "old", bj::array{bj::object{{"id", "old"}}}, bj::array{}));
  const auto before = util::read_file(dir_.path() / kCatalogFile);
  fake_.fail("/v1/models/catalog", testing::fakes::Fault::NotFound);
  EXPECT_EQ(run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io())), 1u);
  EXPECT_EQ(util::read_file(dir_.path() / kCatalogFile), before);
  fake_.clear_faults();
  fake_.fail("/v1/models/catalog", testing::fakes::Fault::ServerError);
  EXPECT_EQ(run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io())), 1u);
  EXPECT_EQ(util::read_file(dir_.path() / kCatalogFile), before);
  fake_.clear_faults();
  fake_.fail("/v1/pricing", testing::fakes::Fault::ServerError);
  run(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io()));
  EXPECT_TRUE(load_gateway_catalog(dir_.path())->at("pricing").as_array().empty());
}

TEST_F(GatewaySyncTest, DiscoveryErrorsAndSaveFailures) {
  const auto http = signed_in();
  const auto key = run(mint_gateway_key(http));
  fake_.fail("/v1/models", testing::fakes::Fault::NotFound, 1);
  auto listed = run(discover_models(gateway(), key));
  ASSERT_FALSE(listed);
  EXPECT_EQ(std::move(listed.error()).into_app_error().message(),
            R"(gateway /v1/models returned 404: {"error":{"message":"no such endpoint"}})");
  fake_.fail("/v1/models", testing::fakes::Fault::Unauthorized, 1);
  listed = run(discover_models(gateway(), key));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, DiscoverError::Kind::Rejected);
  EXPECT_TRUE(run(discover_models(gateway(), key)));

  settings_.fail_saves = true;
  EXPECT_EQ(
      run_error(sync_gateway_instances(http, gateway(), dir_.path(), settings_.io())).message(),
      "persist gateway key to models.toml: disk full");
}

TEST_F(GatewaySyncTest, BootSyncPutsTheResultInEffect) {
  const auto http = signed_in();
  BootSyncContext context;
  bool is_signed_in = false;
  context.signed_in = [&]() -> boost::asio::awaitable<bool> { co_return is_signed_in; };
  context.gateway_base = [&]() -> boost::asio::awaitable<std::string> { co_return gateway(); };
  context.mounted = [&]() -> std::optional<MountedRef> { return MountedRef{nullptr, dir_.path()}; };
  context.platform_client = [&]() -> boost::asio::awaitable<platform::http::PlatformHttpClient> {
    co_return http;
  };
  context.io = settings_.io();

  {
    logging::LogCapture logs;
    run(run_boot_sync(context));
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(settings_.overlays, 0);
  }
  is_signed_in = true;
  logging::LogCapture logs;
  run(run_boot_sync(context));
  EXPECT_EQ(settings_.settings.instances.size(), 1u);
  EXPECT_EQ(settings_.overlays, 1);
  EXPECT_TRUE(logs.contains("boot gateway sync 完成(实例 + catalog 已生效) instances=1"));

  // Offline: only the warning; the settings and the catalogue stay.
  const auto before = util::read_file(dir_.path() / kCatalogFile);
  const int saves = settings_.saves;
  fake_.fail("/v1/models", testing::fakes::Fault::ServerError);
  run(run_boot_sync(context));
  EXPECT_TRUE(logs.contains("boot gateway sync 失败(离线?)——沿用本地缓存/内置 catalog"));
  EXPECT_EQ(settings_.saves, saves);
  EXPECT_EQ(util::read_file(dir_.path() / kCatalogFile), before);
  EXPECT_EQ(settings_.overlays, 1);
}

}  // namespace
}  // namespace nolva::business::nolvaai::gateway
