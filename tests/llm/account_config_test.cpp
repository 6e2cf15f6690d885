// The account's models file: round trip through the file and the credential store, and the
// lenient reading of missing or broken files.

#include "llm/account_config.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::llm::account_config {
namespace {

class AccountConfigTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_ / "acct_1";
  std::shared_ptr<secrets::CredentialStore> secrets_ = secrets::memory_credential_store();
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void write(const std::string& text) { util::write_file_atomic(dir_ / "models.toml", text); }
};

TEST_F(AccountConfigTest, SaveThenLoadRestoresKeysFromTheCredentialStore) {
  AccountModelsConfig c;
  config::ModelInstanceConfig i;
  i.id = "a";
  i.model_id = "gpt-5.4";
  i.api_key = "sk-secret";
  i.enabled = true;
  i.rpm = 20;
  i.mode = config::ModelSource::Gateway;
  c.instances.push_back(i);
  c.roles.chat.primary = "a";
  c.roles.vision.fallbacks = {"a"};
  c.gateway = {true, "https://gw.example", "gw-secret"};
  ASSERT_TRUE(c.save(dir_, *secrets_));
  const auto text = util::read_file(dir_ / "models.toml");
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("gw-secret"), std::string::npos) << text;
  EXPECT_EQ(secrets_->get(instance_key_entry(dir_, "a")), "sk-secret");
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), c);
}

TEST_F(AccountConfigTest, KeyHeldInTheFileIsUsedThenMovedOutOnSave) {
  write("[[instances]]\nid = \"a\"\napi_key = \"in-file\"\n");
  auto c = AccountModelsConfig::load(dir_, *secrets_);
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_EQ(c.instances[0].api_key, "in-file");
  EXPECT_FALSE(c.instances[0].enabled);
  EXPECT_EQ(c.instances[0].mode, config::ModelSource::Direct);
  ASSERT_TRUE(c.save(dir_, *secrets_));
  EXPECT_EQ(util::read_file(dir_ / "models.toml").find("in-file"), std::string::npos);
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_).instances[0].api_key, "in-file");
}

TEST_F(AccountConfigTest, MissingEmptyOrBrokenFilesGiveDefaults) {
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), AccountModelsConfig{});
  write("");
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), AccountModelsConfig{});
  write("[gateway]\nenabled = true\n");
  const auto gateway_only = AccountModelsConfig::load(dir_, *secrets_);
  EXPECT_TRUE(gateway_only.gateway.enabled);
  EXPECT_TRUE(gateway_only.instances.empty());
  // One bad value discards the whole file, never half of it.
  write("[[instances]]\nid = \"a\"\n[[instances]]\nid = \"b\"\nmode = \"sideways\"\n");
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), AccountModelsConfig{});
  write("this is = = not toml");
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), AccountModelsConfig{});
}

TEST_F(AccountConfigTest, DamagedFileIsKeptAsideLoggedAndNeverOverwritten) {
  const std::string damaged =
      "[[instances]]\nid = \"mine\"\nmodel_id = \"kept\"\n[[instances]]\nid = = 3\n";
  write(damaged);
  logging::LogCapture capture;
  EXPECT_EQ(AccountModelsConfig::load(dir_, *secrets_), AccountModelsConfig{});
  // A start-up save of the defaults writes a fresh file beside the kept one.
  ASSERT_TRUE(AccountModelsConfig{}.save(dir_, *secrets_));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("models.toml.broken-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(util::read_file(kept[0]), damaged);
  bool named = false;
  for (const auto& r : capture.records()) {
    named |= r.level == logging::Level::err &&
             r.message.find((dir_ / "models.toml").string()) != std::string::npos &&
             r.message.find(kept[0].string()) != std::string::npos;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace nolva::llm::account_config
