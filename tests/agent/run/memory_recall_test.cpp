// The turn loop's turn-zero memory recall: a top-level run's first prompt carries the
// recalled block under "## 相关记忆"; sub-agent runs never ask.

#include <gtest/gtest.h>

#include "agent/hooks/types.hpp"
#include "fixture.hpp"

namespace nolva::agent::runner::testing {
namespace {

class MemoryRecallHook : public RunFixture {
 protected:
  MemoryRecallHook() {
    auto services = std::make_shared<hooks::HookServices>();
    services->memory_recall = [this](std::string identity, std::string question,
                                     std::vector<std::string> surfaced) {
      asks.push_back(identity + "|" + question + "|" + std::to_string(surfaced.size()));
      return answer();
    };
    runner_.hook_services = services;
  }
  static asio::awaitable<std::optional<hooks::RecalledMemories>> answer() {
    co_return hooks::RecalledMemories{"### [preference] drinks green tea\nGreen tea only.\n",
                                      {"mem_00000001"}};
  }
  std::string system_prompt(std::size_t call) {
    const auto& first = model_->stream_requests.at(call).front();
    return std::get<llm::types::TextPart>(first.content.front()).text;
  }
  std::vector<std::string> asks;
};

TEST_F(MemoryRecallHook, TheFirstPromptOfATopLevelRunCarriesTheRecalledBlock) {
  ASSERT_TRUE(run("what should I drink?"));
  ASSERT_EQ(asks, (std::vector<std::string>{"identity-1|what should I drink?|0"}));
  EXPECT_NE(system_prompt(0).find("## 相关记忆\n\n### [preference] drinks green tea"),
            std::string::npos);
}

TEST_F(MemoryRecallHook, SubAgentRunsDoNotRecall) {
  ctx_.metadata["agent_id"] = "sa_worker";
  ASSERT_TRUE(run("what should I drink?"));
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(system_prompt(0).find("## 相关记忆"), std::string::npos);
}

}  // namespace
}  // namespace nolva::agent::runner::testing
