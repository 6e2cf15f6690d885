#include <gtest/gtest.h>

#include "agent/definitions/registry.hpp"
#include "agent/hooks/registry.hpp"
#include "fixture.hpp"

namespace nolva::agent::runner::testing {
namespace {

using WindDown = RunFixture;

// Records what each per-turn call saw; the first hook fails, which must not stop the next.
class RecordingHook : public hooks::PerTurnHook {
 public:
  RecordingHook(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
  std::string name() const override { return name_; }
  bool is_blocking() const override { return false; }
  asio::awaitable<hooks::HookOutcome> execute(const hooks::PerTurnContext& ctx) override {
    seen.push_back({ctx.turn, ctx.agent_id, ctx.cache_safe_params != nullptr});
    co_return fail_ ? hooks::HookOutcome::abort("boom") : hooks::HookOutcome::ok();
  }
  struct Call {
    std::uint64_t turn;
    std::optional<std::string> agent_id;
    bool has_cache;
  };
  std::vector<Call> seen;

 private:
  std::string name_;
  bool fail_;
};

TEST_F(WindDown, CompletedRunFiresTheDefinitionsPerTurnHooks) {
  auto failing = std::make_shared<RecordingHook>("first", true);
  auto second = std::make_shared<RecordingHook>("second", false);
  auto hooks = std::make_shared<hooks::HookRegistry>();
  hooks->register_per_turn(failing);
  hooks->register_per_turn(second);
  definition::AgentDefinition def;
  def.id = "def-1";
  def.hooks = {hooks::HookBinding{"first", nullptr}, hooks::HookBinding{"second", nullptr}};
  std::unordered_map<std::string, definition::AgentDefinition> defs{{"def-1", def}};
  runner_.definitions =
      std::make_shared<definition::registry::AgentDefinitionRegistry>(std::move(defs));
  runner_.hooks = hooks;
  runner_.hook_services = std::make_shared<hooks::HookServices>();
  runner_ = runner_.with_agent_def_id("def-1");
  ctx_.metadata["forked_agent_id"] = 7;  // not a text: the hooks get no agent id
  ctx_.metadata["agent_id"] = "agent-1";

  model_->add_turn({false, {text_chunk("好的。")}});
  ASSERT_TRUE(run("hi"));
  ASSERT_EQ(failing->seen.size(), 1u);
  ASSERT_EQ(second->seen.size(), 1u);
  EXPECT_EQ(second->seen[0].turn, 1u);
  EXPECT_FALSE(second->seen[0].agent_id);
  EXPECT_TRUE(second->seen[0].has_cache);
}

}  // namespace
}  // namespace nolva::agent::runner::testing
