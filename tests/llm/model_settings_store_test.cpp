// The account's model settings store: reads and updates of "models.toml" under one lock, the
// running services following each saved change, and one store per account directory.

#include "llm/model_settings_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/router.hpp"
#include "llm/service.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::llm {
namespace {

using Settings = ModelSettingsStore::Settings;
using Apply = ModelSettingsStore::Apply;

config::ModelInstanceConfig instance(std::string id, config::ModelSource mode,
                                     std::string key = "sk-0123456789") {
  config::ModelInstanceConfig i;
  i.id = id;
  i.name = id;
  i.model_id = "model-" + id;
  i.api_key = std::move(key);
  i.api_base = "http://127.0.0.1:9";
  i.enabled = true;
  i.mode = mode;
  return i;
}

bool has(const Settings& s, std::string_view id) {
  return std::any_of(s.instances.begin(), s.instances.end(),
                     [&](const auto& i) { return i.id == id; });
}

class ModelSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }

  ModelSettingsDeps deps() const { return {secrets_, service_, nullptr}; }
  std::shared_ptr<ModelSettingsStore> store() const { return model_settings_for(dir_, deps()); }

  testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_ / "acct_1";
  std::shared_ptr<secrets::CredentialStore> secrets_ = secrets::memory_credential_store();
  std::shared_ptr<service::LlmService> service_ =
      std::make_shared<service::LlmService>(std::make_shared<router::ModelRouter>());
};

TEST_F(ModelSettingsStoreTest, UpdateSavesKeysApartAndReadGivesThemBack) {
  const auto s = store();
  EXPECT_EQ(s->read(), Settings{});
  auto saved = s->update([](Settings& m) {
    m.instances.push_back(instance("a", config::ModelSource::Direct, "sk-secret-a"));
    m.roles.chat.primary = "a";
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->instances.size(), 1u);
  EXPECT_EQ(util::read_file(dir_ / "models.toml").find("sk-secret-a"), std::string::npos);
  const auto read = s->read();
  EXPECT_EQ(read, *saved);
  EXPECT_EQ(read.instances[0].api_key, "sk-secret-a");
}

TEST_F(ModelSettingsStoreTest, AFailedChangeOrSaveLeavesFileAndRouterAsTheyWere) {
  const auto s = store();
  ASSERT_TRUE(s->update(
      [](Settings& m) { m.instances.push_back(instance("a", config::ModelSource::Direct)); }));
  const auto text = util::read_file(dir_ / "models.toml");
  EXPECT_THROW(s->update([](Settings& m) {
    m.instances.clear();
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(util::read_file(dir_ / "models.toml"), text);
  EXPECT_TRUE(service_->router().get_instance("a"));

  // A directory that cannot hold the file: the save's own text, nothing applied.
  testing::TempDir other;
  util::write_file_atomic(other / "not-a-dir", "x");
  ModelSettingsStore broken(other / "not-a-dir", deps());
  const auto failed = broken.update(
      [](Settings& m) { m.instances.push_back(instance("b", config::ModelSource::Direct)); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write ")) << failed.error();
  EXPECT_FALSE(service_->router().get_instance("b"));
}

TEST_F(ModelSettingsStoreTest, RunningServicesFollowOnlyAChangeThatChangedSomething) {
  const auto s = store();
  ASSERT_TRUE(s->update([](Settings& m) {
    m.instances.push_back(instance("a", config::ModelSource::Direct));
    m.instances.back().max_concurrent = 3;
  }));
  auto& router = service_->router();
  ASSERT_TRUE(router.get_instance("a"));

  // A change that changes nothing keeps the health the router learned.
  router.report_error("a", llm::error::LlmError::insufficient_balance());
  const auto marked = router.get_health().at("a");
  ASSERT_TRUE(s->update([](Settings&) {}));
  EXPECT_EQ(router.get_health().at("a"), marked);

  // FileOnly: the file changes, the router stays (the caller changed it already).
  ASSERT_TRUE(s->update([](Settings& m) { m.roles.vision.primary = "a"; }, Apply::FileOnly));
  EXPECT_EQ(s->read().roles.vision.primary, "a");
  EXPECT_EQ(router.get_health().at("a"), marked);
  EXPECT_EQ(router.get_role_assignments().at(instance::ModelRole::Vision).primary, "");

  // A real change rebuilds it from the saved settings.
  ASSERT_TRUE(s->update(
      [](Settings& m) { m.instances.push_back(instance("b", config::ModelSource::Direct)); }));
  EXPECT_TRUE(router.get_instance("b"));
  EXPECT_NE(router.get_health().at("a"), marked);
  EXPECT_EQ(router.get_role_assignments().at(instance::ModelRole::Vision).primary, "a");
}

TEST_F(ModelSettingsStoreTest, ApplyCurrentLoadsTheFileAndLaysTheCatalogueOver) {
  {
    ModelSettingsStore writer(dir_, {secrets_, nullptr, nullptr});
    ASSERT_TRUE(writer.update(
        [](Settings& m) { m.instances.push_back(instance("a", config::ModelSource::Direct)); }));
  }
  EXPECT_FALSE(service_->router().get_instance("a"));
  int overlays = 0;
  auto d = deps();
  d.catalog_overlay = [&](const std::function<void(const boost::json::array&)>& sink,
                          const std::filesystem::path& dir) {
    EXPECT_EQ(dir, dir_);
    ++overlays;
    sink(boost::json::array{boost::json::object{{"id", "overlay-model"}, {"name", "Overlay"}}});
    return true;
  };
  ModelSettingsStore s(dir_, d);
  s.apply_current();
  EXPECT_TRUE(service_->router().get_instance("a"));
  EXPECT_EQ(overlays, 1);
  const auto registry = service_->router().registry();
  EXPECT_NE(registry->find("overlay-model"), registry->end());
}

TEST_F(ModelSettingsStoreTest, OneStorePerDirectoryWhileItIsHeld) {
  const auto a = store();
  EXPECT_EQ(model_settings_for(dir_.string() + "/", deps()), a);
  EXPECT_EQ(model_settings_for(dir_ / ".", deps()), a);
  testing::TempDir other;
  EXPECT_NE(model_settings_for(other.path(), deps()), a);
}

// Two writers that each own part of the file (as the gateway sync owns the gateway
// instances and the model routes add direct ones), each with its own handle on the
// directory's store, racing: every change of both is in the file afterwards.
TEST_F(ModelSettingsStoreTest, RacingWritersOfDifferentPartsAllSurvive) {
  constexpr int kRounds = 40;
  std::thread sync([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto saved = store()->update([&](Settings& m) {
        std::erase_if(m.instances,
                      [](const auto& x) { return x.mode == config::ModelSource::Gateway; });
        m.instances.push_back(instance("gw-" + std::to_string(i), config::ModelSource::Gateway));
        m.gateway = {true, "http://127.0.0.1:9", "gw-key-" + std::to_string(i)};
      });
      ASSERT_TRUE(saved) << saved.error();
    }
  });
  std::thread saves([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto saved = store()->update([&](Settings& m) {
        m.instances.push_back(instance("direct-" + std::to_string(i), config::ModelSource::Direct));
      });
      ASSERT_TRUE(saved) << saved.error();
    }
  });
  sync.join();
  saves.join();

  const auto last = "gw-" + std::to_string(kRounds - 1);
  const auto file = Settings::load(dir_, *secrets_);
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(has(file, "direct-" + std::to_string(i))) << i;
  EXPECT_TRUE(has(file, last));
  EXPECT_EQ(file.instances.size(), kRounds + 1u);
  EXPECT_EQ(file.gateway.gateway_api_key, "gw-key-" + std::to_string(kRounds - 1));
  // The router follows the file as last saved.
  EXPECT_TRUE(service_->router().get_instance(last));
  EXPECT_TRUE(service_->router().get_instance("direct-" + std::to_string(kRounds - 1)));
}

}  // namespace
}  // namespace nolva::llm
