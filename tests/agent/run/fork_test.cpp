#include "agent/run/fork.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::runner::testing {
namespace {

using fork::ForkSandbox;

class Fork : public RunFixture {
 protected:
  // Runs a fork whose single turn calls every registered tool, and returns the result
  // text of each call by tool name.
  std::map<std::string, std::string> call_everything(ForkSandbox sandbox) {
    std::vector<Item> calls;
    for (const auto& name : {"reader", "writer", "mcp_call", "memory_ops"}) {
      calls.emplace_back(std::in_place_type<StreamChunk>,
                         call_chunk(std::string("id-") + name, name, bj::object{}));
    }
    model_->add_turn({false, calls});
    auto seen = std::make_shared<std::vector<message::AgentMessage>>();
    auto mu = std::make_shared<std::mutex>();
    fork::ForkedAgentParams p;
    p.conversation_id = "conv-1";
    p.identity_id = "identity-1";
    p.purpose = "extract_memories";
    p.prompt = "extract";
    p.model = model_;
    p.tools = registry_;
    p.max_turns = 2;
    p.sandbox = sandbox;
    p.observer = std::make_shared<std::function<void(const message::AgentMessage&)>>(
        [seen, mu](const message::AgentMessage& m) {
          std::lock_guard l(*mu);
          seen->push_back(m);
        });
    auto result = run_sync(fork::run_forked_agent(p, runtime::CancellationToken{}));
    EXPECT_TRUE(result) << result.error();
    // The fork waits for its event pump, so the observer has seen everything by now.
    std::map<std::string, std::string> out;
    std::lock_guard l(*mu);
    for (const auto& m : *seen) {
      if (const auto* r = m.get_if<message::ToolCallResult>()) out[r->tool_name] = r->output;
    }
    EXPECT_EQ(out.size(), 4u);
    return out;
  }

  void SetUp() override {
    add_tool("reader", echo);
    add_tool("writer", echo, types::ToolPermission::Write);
    add_tool("mcp_call", echo, types::ToolPermission::Write);
    add_tool("memory_ops", echo, types::ToolPermission::Write);
  }
};

TEST_F(Fork, SandboxModesLimitTheToolsAForkCanRun) {
  struct Case {
    ForkSandbox sandbox;
    std::map<std::string, bool> runs;
  };
  for (const auto& c :
       {Case{ForkSandbox::Full,
             {{"reader", true}, {"writer", true}, {"mcp_call", true}, {"memory_ops", true}}},
        Case{ForkSandbox::ReadOnly,
             {{"reader", true}, {"writer", false}, {"mcp_call", false}, {"memory_ops", false}}},
        Case{ForkSandbox::MemoryOnly,
             {{"reader", false}, {"writer", false}, {"mcp_call", false}, {"memory_ops", true}}}}) {
    const auto results = call_everything(c.sandbox);
    for (const auto& [tool, runs] : c.runs) {
      EXPECT_EQ(results.at(tool).starts_with("echo"), runs)
          << fork::sandbox_name(c.sandbox) << " " << tool << ": " << results.at(tool);
    }
  }
}

TEST_F(Fork, ReadOnlyForkOffersOnlyReadOnlyTools) {
  const auto config = fork::fork_config(ForkSandbox::ReadOnly, *registry_, 1);
  EXPECT_EQ(config.tool_whitelist, std::vector<std::string>{"reader"});
  EXPECT_EQ(tools_prepare(runner_, config).names, std::vector<std::string>{"reader"});
  // An exhaustive empty whitelist offers nothing at all.
  RunnerConfig none;
  none.restrict_tools = true;
  EXPECT_TRUE(tools_prepare(runner_, none).names.empty());
}

TEST_F(Fork, CallerCancellationEndsTheFork) {
  model_->add_turn({false, {Hang{}}});
  fork::ForkedAgentParams p;
  p.purpose = "probe";
  p.prompt = "x";
  p.model = model_;
  p.tools = registry_;
  runtime::CancellationToken caller;
  std::thread stopper([&] {
    nolva::testing::wait_until([&] { return model_->stream_count() > 0; });
    caller.cancel();
  });
  auto result = run_sync(fork::run_forked_agent(p, caller));
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("ForkedAgent fork_probe_")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" cancelled"));
}

}  // namespace
}  // namespace nolva::agent::runner::testing
