#include "agent/definitions/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/definitions/loader.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::agent::blueprint::persist {
namespace {

namespace fs = std::filesystem;
using definition::AgentDefinitionRegistry;

std::shared_ptr<const AgentDefinitionRegistry> registry_with(const fs::path& dir) {
  return AgentDefinitionRegistry::load({dir});
}

patch::SubagentConfigPatch max_turns_patch(std::uint64_t n) {
  patch::SubagentConfigPatch p;
  p.runtime = patch::PatchRuntime{n, std::nullopt, std::nullopt};
  return p;
}

TEST(DefinitionPersistence, PatchedBuiltinBecomesAShadowFileThatReadsBack) {
  testing::TempDir root;
  const fs::path dir = root / "agents" / "nested";
  const auto reg = AgentDefinitionRegistry::load({});
  const auto path = persist_patched_definition(reg, "site_explorer", max_turns_patch(7), {dir});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "site_explorer.json");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // never world- or group-writable

  const std::string text = util::read_file(*path);
  EXPECT_EQ(text.find("source_dir"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"site_explorer\""));
  EXPECT_NE(text.back(), '\n');
  auto back = definition::loader::parse_definition(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->runtime.max_turns, 7u);
  EXPECT_EQ(back->system, definition::SystemPromptSpec::file("prompts/site_explorer.md"));
  EXPECT_EQ(back->metadata.at("last_patched_by"), "subagent_config_tool");
  EXPECT_TRUE(back->metadata.at("last_patched_at").as_string().ends_with("+00:00"));
}

TEST(DefinitionPersistence, ErrorsAndTargets) {
  const auto reg = AgentDefinitionRegistry::load({});
  EXPECT_EQ(persist_patched_definition(nullptr, "x", max_turns_patch(1), {}).error(),
            "AgentDefinitionRegistry not initialized");
  EXPECT_EQ(persist_patched_definition(reg, "nope", max_turns_patch(1), {}).error(),
            "AgentDefinition 'nope' not found in registry; cannot persist patch");
  EXPECT_EQ(persist_patched_definition(reg, "site_explorer", max_turns_patch(1), {}).error(),
            "config.agents.user_dirs is empty; cannot persist definition");

  testing::TempDir root;
  const fs::path blocked = root / "file";
  std::ofstream(blocked) << "x";
  // A regular file where a directory should be cannot receive the definition.
  const auto none =
      write_agent_definition(*reg->get("auto_reply"), UserDirs{{blocked / "sub"}, "auto_reply"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("no writable directory found in user_dirs: ["));

  const auto unsafe =
      write_agent_definition(*reg->get("auto_reply"), UserDirs{{root.path()}, "../x"});
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().find("cannot be used as a file name"), std::string::npos);
}

TEST(DefinitionPersistence, UserDefinitionIsRewrittenWhereItLives) {
  testing::TempDir root;
  const auto def = [](const char* id) {
    return std::string(R"({"id":")") + id +
           R"(","name":"N","kind":"resident","system":{"inline":"p"}})";
  };
  std::ofstream(root / "x.a.json") << def("x");
  std::ofstream(root / "x.b.json") << def("zz");
  std::ofstream(root / "custom-name.json") << def("y");
  const auto reg = registry_with(root.path());

  const auto x = persist_patched_definition(reg, "x", max_turns_patch(3), {root.path()});
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(*x, root / "x.b.json");

  const auto y = persist_patched_definition(reg, "y", max_turns_patch(3), {root.path()});
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(*y, root / "y.json");
  EXPECT_TRUE(fs::exists(root / "custom-name.json"));

  patch::SubagentConfigPatch p;
  p.system_prompt = "new prompt";
  p.task_types = std::vector<std::string>{"internal.a", "internal.b"};
  const auto again = persist_patched_definition(reg, "y", p, {root.path()});
  ASSERT_TRUE(again);
  auto back = definition::loader::parse_definition(util::read_file(*again)).value();
  EXPECT_EQ(back.system, definition::SystemPromptSpec::inline_text("new prompt"));
  ASSERT_EQ(back.subscriptions.size(), 2u);
  EXPECT_EQ(back.subscriptions[1], DispatchSubscription::for_type("internal.b"));
}

TEST(DefinitionPersistence, UnwritableFirstDirectoryFallsThroughWithoutProbes) {
  // /proc exists and refuses new files even to root, so the probe fails there.
  const fs::path unwritable = "/proc";
  testing::TempDir root;
  const fs::path rw = root / "rw";
  fs::create_directories(rw);
  const auto reg = AgentDefinitionRegistry::load({});
  const auto path =
      persist_patched_definition(reg, "auto_reply", max_turns_patch(2), {unwritable, rw});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, rw / "auto_reply.json");
  for (const auto& e : fs::directory_iterator(rw)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".write_probe_"));
  }
}

}  // namespace
}  // namespace nolva::agent::blueprint::persist
