#include "memory/hooks/user_defined.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log/logging.hpp"
#include "memory/recall.hpp"
#include "memory_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::memory::test {
namespace {

using hooks::parse_hook_response;
using llm::types::Message;

TEST(UserHooks, Verdicts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"blocked": true, "error": "no prices"})", "no prices"},
      {R"({"blocked": true})", "Blocked by hook"},
      {R"({"blocked": true, "error": ""})", ""},
      {R"({"blocked": false, "error": "x"})", std::nullopt},
      {R"({"blocked": "yes"})", std::nullopt},
      {R"({"blocked": true} trailing)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hook_response(text), want) << text;
}

class UserHooksTest : public MemoryTest {
 protected:
  void write(const std::string& file, const std::string& text) {
    std::ofstream(tmp_.path() / file) << text;
  }
  std::optional<std::string> judge(agent::hooks::PostTurnContextCompat ctx) {
    auto hooks = hooks::load_user_hooks(tmp_.path(), model_);
    EXPECT_EQ(hooks.size(), 1u);
    return run_sync(hooks.at(0)->execute(ctx));
  }
  nolva::testing::TempDir tmp_;
};

TEST_F(UserHooksTest, OnlyValidLowerCaseTomlFilesLoad) {
  write("prices.toml", "name = \"no_prices\"\ninstruction = \"Never quote prices.\"\nmin_messages = 4\n");
  write("upper.TOML", "name = \"upper\"\ninstruction = \"x\"\n");
  write("broken.toml", "name = \"broken\"\n");
  write("notes.txt", "name = \"txt\"\ninstruction = \"x\"\n");
  logging::LogCapture logs;
  const auto loaded = hooks::load_user_hooks(tmp_.path(), model_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->name(), "no_prices");
  EXPECT_TRUE(loaded[0]->is_blocking());
  EXPECT_TRUE(logs.contains("Loaded user-defined hook hook=no_prices"));
  EXPECT_TRUE(hooks::load_user_hooks(tmp_.path() / "missing", model_).empty());
}

TEST_F(UserHooksTest, TheJudgesVerdictIsTheFeedback) {
  write("prices.toml", "name = \"no_prices\"\ninstruction = \"Never quote prices.\"\nmin_messages = 4\n");
  const std::vector<Message> three = {Message::user("a"), Message::user("b"), Message::user("c")};
  EXPECT_EQ(judge({"conv", "me", three, std::nullopt, 1, nullptr}), std::nullopt);
  EXPECT_TRUE(model_->send_requests.empty());

  auto four = three;
  four.push_back(Message::user("it costs 5 dollars"));
  model_->add_send(reply("Verdict: {\"blocked\": true, \"error\": \"quoted a price\"} done"));
  EXPECT_EQ(judge({"conv", "me", four, std::nullopt, 2, nullptr}), "quoted a price");
  const auto& prompt = recall::first_text(model_->send_requests.at(0).at(0));
  EXPECT_EQ(*prompt, hooks::judge_prompt("no_prices", "Never quote prices.",
                                         "a\nb\nc\nit costs 5 dollars"));

  model_->add_send(std::unexpected(llm::error::LlmError::network_error("down")));
  logging::LogCapture logs;
  EXPECT_EQ(judge({"conv", "me", four, std::nullopt, 3, nullptr}), std::nullopt);
  EXPECT_TRUE(logs.contains("UserDefinedHook LLM call failed hook=no_prices"));
}

}  // namespace
}  // namespace nolva::memory::test
