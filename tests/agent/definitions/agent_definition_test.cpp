#include "agent/definitions/agent_definition.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/definitions/loader.hpp"
#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::agent::definition {
namespace {

constexpr const char* kMinimal =
    R"({"id":"x","name":"X","kind":"resident","system":{"inline":"hi"}})";

TEST(AgentDefinitionRecord, MinimalDefinitionIsWrittenWithAllEighteenKeys) {
  auto def = AgentDefinition::from_json(kMinimal);
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(
      util::json::dump(def->to_json()),
      R"({"id":"x","version":1,"name":"X","description":null,"kind":"resident",)"
      R"("system":{"inline":"hi"},"model":{"role":"chat","fallbacks":[]},"tools":[],)"
      R"("skills":[],"subscriptions":[],"rpc":{"enabled":true,"maxConcurrent":1,"intents":[]},)"
      R"("runtime":{"max_turns":10,"timeout_ms":120000,"auto_restart":false,)"
      R"("poll_interval_secs":null,"worker_count":2,"slot_capacity":10,)"
      R"("dispatch_mode":"conversation","approve_writes":false},"metadata":{},"hooks":[],)"
      R"("approval_policy":{"trust_level":"trusted","auto_approve":[],"always_approve":[],)"
      R"("mode":null},"archived":false,"conversation_extends":null,"conversation":null})");
}

TEST(AgentDefinitionRecord, ReaderErrorsUseTheSharedVocabulary) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"X","kind":"main","system":{"inline":""}})", "missing field `id`"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""},"model":{}})",
       "missing field `role`"},
      {R"({"id":"x","id":"y","name":"X","kind":"main","system":{"inline":""}})",
       "duplicate field `id`"},
      {R"({"id":"x","name":"X","kind":"Main","system":{"inline":""}})",
       "unknown variant `Main`, expected one of `main`, `one_shot`, `task`, `resident`"},
      {R"({"id":"x","name":"X","kind":"oneshot","system":{"inline":""}})",
       "unknown variant `oneshot`, expected one of `main`, `one_shot`, `task`, `resident`"},
      {R"({"id":"x","name":"X","kind":"main","system":"hello"})",
       "data did not match any variant of untagged enum SystemPromptSpec"},
      {R"({"id":"x","name":"X","kind":"main","system":{"other":"a"}})",
       "data did not match any variant of untagged enum SystemPromptSpec"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""},"version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""},"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""},"version":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""},"tools":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"x","name":"X","kind":"main","system":{"inline":""}} x)",
       "trailing characters at line 1 column"},
  };
  for (const auto& c : cases) {
    auto def = AgentDefinition::from_json(c.json);
    ASSERT_FALSE(def) << c.json;
    EXPECT_NE(def.error().find(c.error), std::string::npos) << def.error() << " / " << c.json;
  }
}

TEST(AgentDefinitionRecord, AcceptedSpellingsAndDefaults) {
  auto def = AgentDefinition::from_json(
      R"({"id":"x","name":"X","kind":"task","system":{"file":"a.md","inline":"b"},)"
      R"("rpc":{"enabled":false},"runtime":{"max_turns":3,"dispatch_mode":"Task"},)"
      R"("source_dir":"/etc","extra":1})");
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(def->kind, AgentKind::OneShot);
  EXPECT_EQ(def->system, SystemPromptSpec::file("a.md"));
  EXPECT_FALSE(def->rpc.enabled);
  EXPECT_EQ(def->rpc.max_concurrent, 1u);
  EXPECT_EQ(def->runtime.max_turns, 3u);
  EXPECT_EQ(def->runtime.timeout_ms, 120000u);
  EXPECT_FALSE(def->runtime.is_task_mode());
  EXPECT_FALSE(def->source_dir);
  const std::string written = util::json::dump(def->to_json());
  EXPECT_NE(written.find(R"("kind":"one_shot")"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("source_dir"), std::string::npos);
}

TEST(AgentDefinitionRecord, ValidationFailsOnlyOnBlankIdOrName) {
  logging::LogCapture logs;
  auto blank_id = loader::parse_definition(
      R"({"id":"  ","name":"X","kind":"resident","system":{"inline":""}})");
  ASSERT_FALSE(blank_id);
  EXPECT_EQ(blank_id.error(), "definition.id is required");
  auto blank_name = loader::parse_definition(
      R"({"id":"x","name":"\u3000","kind":"resident","system":{"inline":""}})");
  ASSERT_FALSE(blank_name);
  EXPECT_EQ(blank_name.error(), "definition.name is required");

  auto quiet = loader::parse_definition(R"({"id":" x ","name":"X","kind":"resident",)"
                                        R"("system":{"inline":""}})");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->id, " x ");
  EXPECT_FALSE(logs.contains("may never receive tasks"));

  auto advisory = loader::parse_definition(
      R"({"id":"x","name":"X","kind":"resident","system":{"inline":""},"rpc":{"enabled":false},)"
      R"("runtime":{"dispatch_mode":"task"},"conversation":{}})");
  ASSERT_TRUE(advisory) << advisory.error();
  EXPECT_TRUE(logs.contains("definition has no subscriptions and RPC is disabled"));
  EXPECT_TRUE(logs.contains("dispatch_mode=task agent declared conversation config"));
  EXPECT_TRUE(logs.contains("inline conversation config without conversation_extends"));

  auto bad = loader::parse_definition("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid AgentDefinition JSON: ")) << bad.error();
}

TEST(AgentDefinitionRecord, PromptResolution) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "defs");
  std::ofstream(dir.path() / "up.md") << "parent prompt";
  auto def = AgentDefinition::from_json(
      R"({"id":"x","name":"X","kind":"resident","system":{"file":"../up.md"}})");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->resolve_prompt().error(),
            "Builtin prompt file '../up.md' not registered (definition id = x)");
  def->source_dir = dir.path() / "defs";
  EXPECT_EQ(def->resolve_prompt().value(), "parent prompt");

  EXPECT_TRUE(def->system.resolve(std::nullopt)
                  .error()
                  .starts_with("SystemPromptSpec::File requires a base_dir; got file = ../up.md"));
  const auto missing = SystemPromptSpec::file("none.md").resolve(dir.path());
  EXPECT_TRUE(missing.error().starts_with("Failed to read prompt file ")) << missing.error();

  EXPECT_EQ(SystemPromptSpec::inline_text("").resolve(std::nullopt).value(), "");
}

}  // namespace
}  // namespace nolva::agent::definition
