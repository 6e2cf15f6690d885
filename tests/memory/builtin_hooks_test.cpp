#include "memory/hooks/builtin.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

class BuiltinHooks : public MemoryTest {};

TEST_F(BuiltinHooks, MetricsAndTheCompactionCheckOnlyLog) {
  std::vector<llm::types::Message> msgs(41, llm::types::Message::user("x"));
  agent::hooks::PostTurnContextCompat long_ctx{"conv", "me", msgs, std::nullopt, 7, nullptr};
  logging::LogCapture logs;
  hooks::MetricsHook metrics;
  hooks::AutoCompactCheckHook compact;
  hooks::PromptSuggestionHook suggest;
  EXPECT_EQ(run_sync(metrics.execute(long_ctx)), std::nullopt);
  EXPECT_EQ(run_sync(compact.execute(long_ctx)), std::nullopt);
  EXPECT_EQ(run_sync(suggest.execute(long_ctx)), std::nullopt);
  EXPECT_TRUE(logs.contains("PostTurn metrics recorded session=conv turn=7 message_count=41"));
  EXPECT_TRUE(logs.contains(
      "Auto-compact threshold reached — will compact on next turn session=conv msg_count=41 "
      "estimated_tokens=6150"));
  EXPECT_TRUE(model_->send_requests.empty());

  msgs.resize(40, llm::types::Message::user("x"));
  agent::hooks::PostTurnContextCompat short_ctx{"conv2", "me", msgs, std::nullopt, 1, nullptr};
  logging::LogCapture quiet;
  EXPECT_EQ(run_sync(compact.execute(short_ctx)), std::nullopt);
  EXPECT_FALSE(quiet.contains("Auto-compact threshold reached"));
}

}  // namespace
}  // namespace nolva::memory::test
