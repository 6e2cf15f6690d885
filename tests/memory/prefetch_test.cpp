#include "memory/prefetch.hpp"

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using prefetch::is_idle_message;

TEST(MemoryPrefetch, GreetingsAndAcknowledgementsAreIdle) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"你好！", true},       {"  Thanks.  ", true}, {"ok", true},
      {"12", false},          {"1", false},         {"帮我查一下订单", false},
      {"good morning!", true}, {"", true},           {"what do I usually drink?", false},
  };
  for (const auto& [text, idle] : cases) EXPECT_EQ(is_idle_message(text), idle) << text;
}

class PrefetchStore : public MemoryTest {};

TEST_F(PrefetchStore, AQuestionRecallsAndAGreetingMakesNoModelCall) {
  const auto tea = add("drinks green tea", "tea preference", "me", MemoryType::Preference);
  EXPECT_EQ(run_sync(prefetch::turn_zero_recall(store_, model_, "me", "你好", {})), std::nullopt);
  EXPECT_TRUE(model_->send_requests.empty());

  model_->add_send(reply("{\"selected_memories\": [\"" + tea.id + "\"]}"));
  auto got = run_sync(prefetch::turn_zero_recall(store_, model_, "me", "what should I drink?", {}));
  ASSERT_TRUE(got);
  EXPECT_NE(got->block.find("### [preference] drinks green tea"), std::string::npos);
  EXPECT_EQ(got->surfaced_ids, (std::vector<std::string>{tea.id}));

  // Already shown in this run: nothing to select, no model call.
  EXPECT_EQ(run_sync(prefetch::turn_zero_recall(store_, model_, "me", "what should I drink?",
                                                {tea.id})),
            std::nullopt);
  EXPECT_EQ(model_->send_requests.size(), 1u);
}

}  // namespace
}  // namespace nolva::memory::test
