#include "agent/run/starter.hpp"

#include <gtest/gtest.h>

#include "agent/definitions/registry.hpp"
#include "db/pool.hpp"

namespace nolva::agent::run_starter {
namespace {

TEST(RunStarter, AssemblesTheDefinitionsRulesWithTheRequestedModeAndRole) {
  const auto definitions = definition::registry::AgentDefinitionRegistry::load({});
  const auto* def = definitions->get("main_user");
  ASSERT_NE(def, nullptr);
  for (const auto mode : {domain::ApprovalMode::Plan, domain::ApprovalMode::Full}) {
    RunRequest request;
    request.agent_def_id = "main_user";
    request.conversation_id = "ses_1";
    request.account_id = "acct";
    request.mode = mode;
    request.model_role = "Assist";
    const auto a = assemble({nullptr, nullptr, nullptr, nullptr, definitions}, request);
    ASSERT_TRUE(a.config.policy);
    EXPECT_EQ(a.config.policy->mode, mode);
    EXPECT_EQ(a.config.model_role, "Assist");
    EXPECT_EQ(a.runner.agent_def_id, "main_user");
    // No tool registry given: the run gets an empty one, never a null.
    ASSERT_NE(a.runner.tools, nullptr);
    const bool all_tools =
        def->tools.empty() || std::ranges::find(def->tools, "*") != def->tools.end();
    if (all_tools) {
      EXPECT_TRUE(a.config.tool_whitelist.empty());
    } else {
      EXPECT_EQ(a.config.tool_whitelist, def->tools);
    }
  }
}

TEST(RunStarter, AnUnknownDefinitionRunsWithoutWhitelist) {
  RunRequest request;
  request.agent_def_id = "no_such_agent";
  const auto a = assemble({}, request);
  EXPECT_TRUE(a.config.tool_whitelist.empty());
  EXPECT_EQ(a.config.policy->mode, domain::ApprovalMode::Ask);
}

TEST(RunStarter, ContextCarriesFoldersAndLeavesProjectKeysOutWithoutAProject) {
  const auto pool = db::DbPool::open(":memory:", db::PoolScope::Business);
  const auto ctx = make_context({"ses_1", "user-1", "/data/acct", "/data/acct/sessions/ses_1",
                                 nullptr, /*is_main_agent=*/true},
                                pool);
  const auto& meta = ctx->metadata;
  EXPECT_EQ(meta.at("data_dir"), "/data/acct");
  EXPECT_EQ(meta.at("conversation_dir"), "/data/acct/sessions/ses_1");
  EXPECT_EQ(meta.at("origin_conversation_id"), "ses_1");
  EXPECT_EQ(meta.at("is_main_agent"), true);
  EXPECT_FALSE(meta.contains("project_id"));
}

}  // namespace
}  // namespace nolva::agent::run_starter
