#include "agent/skills/skill_registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "log/logging.hpp"

namespace nolva::agent::skills {
namespace {

using embedded::EmbeddedFile;
using embedded::EmbeddedTree;

// A tree whose file texts live as long as the test.
struct Bundle {
  std::map<std::string, std::string> files;
  EmbeddedTree tree() const {
    std::vector<EmbeddedFile> list;
    for (const auto& [path, data] : files) list.push_back({path, data});
    return EmbeddedTree(std::move(list));
  }
};

std::string host_api() { return "## host API\n- op  \n\n"; }

TEST(BuiltinSkills, NineteenSkillsAndFiveCoreDocumentsLoadCleanly) {
  logging::LogCapture logs;
  const auto reg = SkillRegistry::from_tree(EmbeddedTree::skills(), host_api);
  for (const auto& r : logs.records()) {
    EXPECT_LT(r.level, logging::Level::warn) << r.message;
  }
  struct Expect {
    const char* id;
    const char* name;
    std::uint32_t version;
  };
  const Expect expected[] = {
      {"approval", "审批触发与调用规则", 2},
      {"bom-analysis", "BOM 多维分析", 1},
      {"bulk-import", "大批量数据导入（十万行级）", 1},
      {"capability", "NolvaAI Capability 调用与提供", 1},
      {"customer-reply", "客服回复策略与安全边界", 1},
      {"dsl-authoring", "结构化 Spec 写作（6 大 DSL 总入口）", 2},
      {"erpnext", "ERPNext 数据操作向导", 1},
      {"erpnext-customize", "ERPNext 定制/装修向导(schema·规则·服务端逻辑)", 1},
      {"feedback", "feedback", 1},
      {"negotiation", "议价请求处理（默认走审批，不自作主张让步）", 1},
      {"pipeline-js-authoring", "JS 编排 pipeline 写作（固化）", 3},
      {"risk-hedge", "产品全生命周期风险评估与对冲建议", 1},
      {"spec-authoring", "Spec 起草协作 (Main + SubAgent 视角)", 3},
      {"subagent-design", "SubAgent 设计与配置修改向导", 1},
      {"subagent-dispatch", "SubAgent 派单与调度", 4},
      {"task", "任务(Task)DAG 编排", 3},
      {"task-collab", "Task 协作（SubAgent 视角）", 3},
      {"task-investigation", "任务调研与拆解", 2},
      {"web-automation", "浏览器操作向导", 4},
  };
  ASSERT_EQ(reg.skills().size(), std::size(expected));
  for (const auto& e : expected) {
    const auto it = reg.skills().find(e.id);
    ASSERT_NE(it, reg.skills().end()) << e.id;
    const Skill& s = it->second;
    EXPECT_EQ(s.name, e.name) << e.id;
    EXPECT_EQ(s.version, e.version) << e.id;
    EXPECT_FALSE(s.description.empty()) << e.id;
    EXPECT_FALSE(s.when_to_use.empty()) << e.id;
    EXPECT_FALSE(s.tools.empty()) << e.id;
    EXPECT_EQ(s.body.find("include not found"), std::string::npos) << e.id;
    EXPECT_EQ(s.body.find("@include"), std::string::npos) << e.id;
    EXPECT_GT(s.body.size(), 800u) << e.id;
  }
  EXPECT_TRUE(reg.skills().at("feedback").agents.empty());
  EXPECT_TRUE(reg.skills().at("task-collab").agents.empty());
  EXPECT_EQ(reg.skills().at("web-automation").subdocs.size(), 20u);
  EXPECT_EQ(reg.skills().at("subagent-dispatch").subdocs.size(), 8u);

  std::vector<std::string> core;
  for (const auto& [name, text] : reg.core()) {
    core.push_back(name);
    EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(core, (std::vector<std::string>{"file-handling.md", "output-protocol.md",
                                            "persona-merchant.md", "persona-user.md",
                                            "safety-rules.md"}));
  EXPECT_TRUE(reg.core().at("safety-rules.md").starts_with("## 通用安全规则（无条件遵守）"));

  const auto& pipeline = reg.skills().at("pipeline-js-authoring").body;
  EXPECT_EQ(pipeline.find("<!-- @generated:host-api-reference -->"), std::string::npos);
  EXPECT_NE(pipeline.find("## host API\n- op"), std::string::npos);

  const auto parents = reg.find_parent_skills_of_subdoc("catalog-rules");
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0]->id, "dsl-authoring");
  EXPECT_EQ(reg.find_parent_skills_of_subdoc("Triggers").at(0)->id, "approval");

  const auto hits =
      reg.grep("site_map_ops.upsert_note", {.limit = 100, .whitelist = {"web-automation"}});
  ASSERT_TRUE(hits);
  EXPECT_FALSE(hits->empty());
}

TEST(SkillRegistry, VisibilityIndexAndRendering) {
  Bundle b;
  b.files["core/.placeholder"] = "note";
  b.files["core/a.md"] = "\n  core text \n";
  b.files["SKILL.md"] = "---\ntype: index\n---\n# index";
  b.files["task/SKILL.md"] =
      "---\nid: task\nname: Task\ndescription: \"line one\\nline two\"\ntools: [task_ops]\n"
      "when_to_use: 多步\nversion: 3\n---\n\n\nbody";
  b.files["plain/SKILL.md"] = "# no front matter";
  const auto reg = SkillRegistry::from_tree(b.tree(), host_api);
  EXPECT_EQ(reg.core().at("a.md"), "core text");
  EXPECT_EQ(reg.core().size(), 1u);

  EXPECT_TRUE(reg.build_index_for({}).empty());
  EXPECT_FALSE(reg.is_visible_to("task", {"Task"}));
  EXPECT_TRUE(reg.is_visible_to("task", {"x", "*"}));
  EXPECT_FALSE(reg.is_visible_to("nope", {"*"}));
  EXPECT_EQ(reg.build_index_for({"*"}),
            "## 可用技能（按需通过 `skill_ops.read({skill_id})` 加载完整指引）\n\n"
            "| skill_id | 用途 | 触发场景 |\n|---|---|---|\n"
            "| `plain` | plain | — |\n"
            "| `task` | line one line two | 多步 |\n"
            "\n**强制规则**：调任何 biz 工具前，先 `skill_ops.read({skill_id})` 拿到完整指引；同 "
            "turn 内已 read 过的 skill 不要再 read 第二次，跨 turn 必须重读。\n");
  EXPECT_EQ(
      reg.render_for_read("task").value(),
      "# Task (skill_id=`task`, v3)\n\n**关联工具**：task_ops\n**触发场景**：多步\n\n---\n\nbody");
  EXPECT_EQ(reg.render_for_read("plain").value(),
            "# plain (skill_id=`plain`, v1)\n\n**关联工具**：(无)\n\n---\n\n# no front matter");
  EXPECT_FALSE(reg.render_for_read("zzz"));
}

TEST(SkillRegistry, BrokenFrontMatterIncludesAndSubdocs) {
  Bundle b;
  b.files["core/a.md"] = "c";
  b.files["bad/SKILL.md"] = "---\ntools: text\n---\nbody";
  b.files["inc/SKILL.md"] =
      "---\nname: Inc\n---\nstart\n  @include ./part.md\n@include ./missing.md\n"
      "@include part.md\n@include ./deep/a.md\nend";
  b.files["inc/part.md"] = "---\ntitle: x\n---\n\n  part text  \n";
  b.files["inc/deep/a.md"] = "A @\n@include ./deep/b.md";
  b.files["inc/deep/b.md"] = "B\n@include ./deep/c.md";
  b.files["inc/deep/c.md"] = "C\n@include ./part.md";
  b.files["inc/deep/Skill.md"] = "not a subdoc";
  b.files["inc/deep/UP.MD"] = "not a subdoc either";
  b.files["dup1/SKILL.md"] = "---\nid: same\n---\nfirst";
  b.files["dup2/SKILL.md"] = "---\nid: same\n---\nsecond";
  b.files["nofile/readme.md"] = "x";
  logging::LogCapture logs;
  const auto reg = SkillRegistry::from_tree(b.tree(), host_api);

  const Skill& bad = reg.skills().at("bad");
  EXPECT_TRUE(bad.body.starts_with("---"));
  EXPECT_TRUE(logs.contains("skill frontmatter parse failed; using raw body folder=bad"));
  EXPECT_TRUE(logs.contains("skill folder missing SKILL.md; skipped folder=nofile"));
  EXPECT_EQ(reg.skills().at("same").body, "second");

  const std::string& body = reg.skills().at("inc").body;
  EXPECT_EQ(body.substr(0, 17), "start\npart text\n<");
  EXPECT_NE(body.find("<!-- include not found: missing.md -->"), std::string::npos);
  EXPECT_NE(body.find("\n@include part.md\n"), std::string::npos);
  EXPECT_NE(body.find("A @\nB\nC\n@include ./part.md\nend"), std::string::npos);
  EXPECT_TRUE(logs.contains("skills @include depth limit reached"));
  EXPECT_EQ(reg.skills().at("inc").subdocs, (std::vector<std::string>{"a", "b", "c", "part"}));
}

TEST(SkillRegistry, Grep) {
  Bundle b;
  b.files["core/a.md"] = "c";
  b.files["one/SKILL.md"] = "Alpha\nbeta\r\nGAMMA alpha\nÉcole\nlast\n";
  b.files["two/SKILL.md"] = "alpha two";
  const auto reg = SkillRegistry::from_tree(b.tree(), host_api);
  const std::vector<std::string> all{"*"};

  EXPECT_EQ(reg.grep("", {}).error(), "empty pattern");
  EXPECT_EQ(reg.grep(std::string(201, 'a'), {}).error(), "pattern too long (max 200 chars)");
  EXPECT_TRUE(
      reg.grep("(", {.whitelist = all, .is_regex = true}).error().starts_with("invalid regex: "));

  const auto hits = reg.grep("alpha", {.context_lines = 9, .whitelist = all}).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].skill_id, "one");
  EXPECT_EQ(hits[0].line_no, 1u);
  EXPECT_EQ(hits[0].snippet, "Alpha\nbeta\nGAMMA alpha\nÉcole\nlast");
  EXPECT_EQ(hits[2].skill_id, "two");
  EXPECT_EQ(reg.grep("alpha", {.limit = 0, .whitelist = all})->size(), 1u);
  EXPECT_EQ(reg.grep("alpha", {.whitelist = all, .case_sensitive = true})->size(), 2u);
  EXPECT_EQ(reg.grep("école", {.whitelist = all})->size(), 1u);
  EXPECT_EQ(reg.grep("^gamma", {.whitelist = all, .is_regex = true})->size(), 1u);
  EXPECT_TRUE(reg.grep("alpha", {.whitelist = {"two"}, .scope = "one"})->empty());
  const auto ctx = reg.grep("beta", {.context_lines = 1, .whitelist = all}).value();
  EXPECT_EQ(ctx.at(0).snippet, "Alpha\nbeta\nGAMMA alpha");
}

}  // namespace
}  // namespace nolva::agent::skills

namespace nolva::agent::skills {
namespace {

TEST(SkillRegistry, GlobalIsBuiltOnceForConcurrentFirstUsers) {
  std::vector<const SkillRegistry*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &global(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(seen[0]->skills().size(), 19u);
}

}  // namespace
}  // namespace nolva::agent::skills
