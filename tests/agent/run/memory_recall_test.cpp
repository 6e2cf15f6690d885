// The turn loop's memory and hook hand-overs: a top-level run's first prompt carries the
// recalled block under "## 相关记忆" (sub-agent runs never ask), and a blocking per-turn
// hook's finding reaches the conversation's next run with its user message.

#include <gtest/gtest.h>

#include "agent/definitions/registry.hpp"
#include "agent/hooks/registry.hpp"
#include "agent/hooks/types.hpp"
#include "fixture.hpp"

namespace nolva::agent::runner::testing {
namespace {

class MemoryRecallHook : public RunFixture {
 protected:
  MemoryRecallHook() {
    auto services = std::make_shared<hooks::HookServices>();
    services->memory_recall = [this](std::string identity, std::string question,
                                     std::vector<llm::types::Message>,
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

class Judge : public hooks::PerTurnHook {
 public:
  std::string name() const override { return "judge"; }
  bool is_blocking() const override { return true; }
  asio::awaitable<hooks::HookOutcome> execute(const hooks::PerTurnContext&) override {
    co_return hooks::HookOutcome::abort("quoted a price");
  }
};

TEST_F(MemoryRecallHook, ABlockingHooksFindingReachesTheNextRunOfTheConversation) {
  auto registry = std::make_shared<hooks::HookRegistry>();
  registry->register_per_turn(std::make_shared<Judge>());
  definition::AgentDefinition def;
  def.id = "def-1";
  def.hooks = {hooks::HookBinding{"judge", nullptr}};
  std::unordered_map<std::string, definition::AgentDefinition> defs{{"def-1", def}};
  runner_.definitions =
      std::make_shared<definition::registry::AgentDefinitionRegistry>(std::move(defs));
  runner_.hooks = registry;
  auto services = std::make_shared<hooks::HookServices>();
  services->feedback = std::make_shared<hooks::HookFeedbackBox>();
  runner_.hook_services = services;
  runner_ = runner_.with_agent_def_id("def-1");

  model_->add_turn({false, {text_chunk("It costs 5 dollars.")}});
  ASSERT_TRUE(run("how much?"));
  memory_ = memory::WorkingMemory{};
  events_ = RunEvents{};
  events_queue_ = events_.add_lossless();
  model_->add_turn({false, {text_chunk("Sorry, I cannot quote prices.")}});
  ASSERT_TRUE(run("and shipping?"));
  const auto& user = model_->stream_requests.at(1).back();
  EXPECT_EQ(std::get<llm::types::TextPart>(user.content.front()).text,
            "and shipping?\n\n[Validator feedback on the previous answer]\n- [judge] quoted a "
            "price");
  EXPECT_TRUE(services->feedback->take("conv-1").size() == 1u);  // the second run's own finding
}

}  // namespace
}  // namespace nolva::agent::runner::testing
