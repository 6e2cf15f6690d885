#include "agent/definitions/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "agent/definitions/loader.hpp"
#include "agent/skills/skill_registry.hpp"
#include "log/logging.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::definition {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string user_def(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"User )" + id +
         R"(","kind":"resident","system":{"file":"prompt.md"})" + extra + "}";
}

TEST(BuiltinDefinitions, NineLoadInTableOrderWithTheirWhitelists) {
  logging::LogCapture logs;
  const auto defs = loader::load_builtin_definitions();
  std::vector<std::string> ids;
  for (const auto& d : defs) ids.push_back(d.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"main_user", "auto_reply", "repair_agent", "site_explorer",
                                      "browser_worker", "erpnext_analyst", "erpnext_operator",
                                      "erpnext_customizer", "hainan_advisor"}));
  EXPECT_FALSE(logs.contains("Failed to parse builtin"));

  const auto& main = defs[0];
  EXPECT_EQ(main.kind, AgentKind::Main);
  EXPECT_EQ(main.version, 2u);
  EXPECT_EQ(main.tools.size(), 35u);
  EXPECT_EQ(main.tools[9], "sink_ops:list,list_available,infer,register");
  EXPECT_EQ(main.skills,
            (std::vector<std::string>{"task-investigation", "subagent-dispatch", "subagent-design",
                                      "spec-authoring", "task", "web-automation",
                                      "pipeline-js-authoring", "approval", "capability", "feedback",
                                      "erpnext", "bom-analysis", "risk-hedge"}));
  EXPECT_EQ(main.runtime.worker_count, 5u);
  EXPECT_EQ(main.hooks.size(), 5u);

  const auto& explorer = defs[3];
  EXPECT_EQ(explorer.model.role, ModelRole::Analysis);
  EXPECT_EQ(explorer.model.fallbacks, std::vector<ModelRole>{ModelRole::Chat});
  ASSERT_EQ(explorer.subscriptions.size(), 1u);
  EXPECT_EQ(explorer.subscriptions[0].routing_strategy, RoutingStrategy::RoundRobin);
  EXPECT_EQ(explorer.subscriptions[0].cooldown_ms, 2000u);
  EXPECT_EQ(defs[1].subscriptions[0].filter->at("excludeHumanActive"), true);
  EXPECT_EQ(defs[8].metadata.at("capability_number"), "CAP-ORB-HAINAN-CONSULT");
  EXPECT_EQ(defs[7].tools, defs[6].tools);

  // Every built-in prompt resolves to real text.
  for (const auto& d : defs) {
    const auto prompt = d.resolve_prompt();
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_GT(prompt->size(), 500u) << d.id;
  }
}

TEST(BuiltinDefinitions, PromptAliasesAreExactPaths) {
  const auto main = loader::resolve_builtin_prompt("prompts/main.md");
  ASSERT_TRUE(main);
  EXPECT_EQ(loader::resolve_builtin_prompt("prompts/main_user.md"), main);
  EXPECT_EQ(loader::resolve_builtin_prompt("prompts/main_merchant.md"), main);
  EXPECT_FALSE(loader::resolve_builtin_prompt("PROMPTS/MAIN.MD"));
  EXPECT_FALSE(loader::resolve_builtin_prompt("main.md"));
}

TEST(UserDefinitions, DirectoryRulesAndMainRefusal) {
  testing::TempDir dir;
  logging::LogCapture logs;
  write(dir / "a.json", user_def("a"));
  write(dir / "b.JSON", user_def("b"));
  write(dir / "c.txt", user_def("c"));
  write(dir / "d" / "e.json", user_def("e"));
  write(dir / "trail.json", user_def("t") + " extra");
  write(dir / "m.json", R"({"id":"m","name":"M","kind":"main","system":{"inline":""}})");
  const auto defs = loader::load_dir_definitions(dir.path());
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].id, "a");
  EXPECT_EQ(defs[0].source_dir, dir.path());
  EXPECT_TRUE(logs.contains("Skipping invalid agent JSON"));
  EXPECT_TRUE(logs.contains("Refusing to load user-supplied Main agent definition"));

  EXPECT_TRUE(loader::load_dir_definitions(dir / "absent").empty());
  EXPECT_FALSE(logs.contains("Failed to read agent definition dir"));
  EXPECT_TRUE(loader::load_dir_definitions(dir / "a.json").empty());
  EXPECT_TRUE(logs.contains("Failed to read agent definition dir"));
}

TEST(DefinitionRegistry, UserFilesOverrideBuiltinsAndEachOther) {
  testing::TempDir root;
  logging::LogCapture logs;
  const fs::path first = root / "one";
  const fs::path second = root / "two";
  write(first / "explorer.json", user_def("site_explorer"));
  write(first / "prompt.md", "user prompt for the explorer");
  write(first / "x.json", user_def("x", R"(,"description":"first")"));
  write(second / "x.json", user_def("x", R"(,"description":"second")"));
  write(second / "wizard_abc.json", user_def("stale"));
  write(second / "agent.json", user_def("wizard_old"));
  write(second / "wizard.json", user_def("keepme"));

  const auto reg = AgentDefinitionRegistry::load({first, second});
  const auto* explorer = reg->get("site_explorer");
  ASSERT_NE(explorer, nullptr);
  EXPECT_EQ(explorer->name, "User site_explorer");
  EXPECT_EQ(reg->resolve_prompt(*explorer).value(), "user prompt for the explorer");
  EXPECT_EQ(reg->get("x")->description, "second");
  EXPECT_NE(reg->get("keepme"), nullptr);
  EXPECT_EQ(reg->get("stale"), nullptr);
  EXPECT_EQ(reg->get("wizard_old"), nullptr);
  EXPECT_FALSE(fs::exists(second / "wizard_abc.json"));
  EXPECT_TRUE(fs::exists(second / "agent.json"));
  EXPECT_TRUE(fs::exists(second / "wizard.json"));
  EXPECT_TRUE(logs.contains("id=site_explorer kind=resident dir=" + first.string() +
                            " overriding_builtin=true"));
  EXPECT_TRUE(
      logs.contains("id=x kind=resident dir=" + second.string() + " overriding_builtin=true"));
  EXPECT_TRUE(logs.contains("Skipping legacy wizard JSON definition"));
  EXPECT_EQ(reg->list().size(), 9u + 2u);
}

TEST(DefinitionRegistry, ShadowedBuiltinKeepsItsBuiltinPrompt) {
  testing::TempDir dir;
  write(dir / "site_explorer.json", R"({"id":"site_explorer","name":"S","kind":"resident",)"
                                    R"("system":{"file":"prompts/site_explorer.md"}})");
  const auto reg = AgentDefinitionRegistry::load({dir.path()});
  const auto prompt = reg->resolve_prompt(*reg->get("site_explorer"));
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, *loader::resolve_builtin_prompt("prompts/site_explorer.md"));
}

TEST(DefinitionRegistry, SubAgentEntries) {
  const auto reg = AgentDefinitionRegistry::load({});
  EXPECT_EQ(reg->to_subagent_entry("main_user", "").error(),
            "Cannot spawn Main agent definition 'main_user' as a SubAgent");
  EXPECT_EQ(reg->to_subagent_entry("nope", "").error(), "Unknown agent preset: nope");

  const auto entry = reg->to_subagent_entry("repair_agent", "ident").value();
  EXPECT_TRUE(entry.id.starts_with("sa_res_"));
  EXPECT_EQ(entry.id.size(), std::string("sa_res_").size() + 8);
  EXPECT_EQ(entry.identity_id, "ident");
  EXPECT_EQ(entry.definition_id, "repair_agent");
  EXPECT_EQ(entry.config.dispatch_mode, DispatchMode::Task);
  EXPECT_EQ(entry.config.max_turns, 25u);
  ASSERT_EQ(entry.dispatch_subscriptions.size(), 2u);
  const auto& rpc = entry.dispatch_subscriptions[1];
  EXPECT_EQ(rpc.task_types, (std::vector<std::string>{"rpc.repair_agent", "rpc." + entry.id}));
  EXPECT_EQ(rpc.routing_strategy, RoutingStrategy::Exclusive);
  EXPECT_EQ(rpc.lanes, (std::vector<DispatchLane>{DispatchLane::Agent, DispatchLane::Business}));
  EXPECT_EQ(rpc.max_concurrent, 1u);
}

TEST(DefinitionRegistry, LaneRuleAndExistingRpcSubscription) {
  auto def = loader::parse_definition(
      R"({"id":"y","name":"Y","kind":"one_shot","system":{"inline":"p"},)"
      R"("rpc":{"maxConcurrent":0},"runtime":{"dispatch_mode":"tasks"},"subscriptions":[)"
      R"({"taskTypes":["approval.done"]},{"taskTypes":["approval.x"],"lanes":["system"]},)"
      R"({"taskTypes":["internal.a"],"lanes":["agent"]},{"taskTypes":["order.created"]},)"
      R"({"taskTypes":["rpc.y"]}]})");
  ASSERT_TRUE(def) << def.error();
  std::unordered_map<std::string, AgentDefinition> map;
  map.emplace("y", *def);
  const AgentDefinitionRegistry reg(std::move(map));
  const auto entry = reg.to_subagent_entry("y", "").value();
  EXPECT_TRUE(entry.id.starts_with("sa_once_"));
  EXPECT_EQ(entry.config.dispatch_mode, DispatchMode::Conversation);
  const auto& subs = entry.dispatch_subscriptions;
  ASSERT_EQ(subs.size(), 6u);
  using L = DispatchLane;
  EXPECT_EQ(subs[0].lanes, (std::vector<L>{L::Business, L::Agent}));
  EXPECT_EQ(subs[1].lanes, (std::vector<L>{L::System, L::Agent}));
  EXPECT_EQ(subs[2].lanes, (std::vector<L>{L::Agent}));
  EXPECT_TRUE(subs[3].lanes.empty());
  EXPECT_EQ(subs[5].task_types, std::vector<std::string>{"rpc." + entry.id});
  EXPECT_EQ(subs[5].max_concurrent, 1u);
}

}  // namespace
}  // namespace nolva::agent::definition

namespace nolva::agent::definition {
namespace {

TEST(BuiltinDefinitions, EveryWhitelistedSkillIsInTheBundle) {
  const auto skills = skills::SkillRegistry::from_embedded();
  std::set<std::string> whitelisted;
  for (const auto& def : loader::load_builtin_definitions()) {
    for (const auto& id : def.skills) {
      EXPECT_TRUE(skills.is_visible_to(id, def.skills)) << def.id << " -> " << id;
      whitelisted.insert(id);
    }
  }
  // The DSL guide is for tools only; every other skill reaches some agent.
  EXPECT_FALSE(whitelisted.contains("dsl-authoring"));
  EXPECT_EQ(whitelisted.size() + 1, skills.skills().size());
}

}  // namespace
}  // namespace nolva::agent::definition
