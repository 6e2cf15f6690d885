// The retrieval stages: reading the intent answer (strict, sliced, salvaged, normalised),
// the materials and their quota-bounded flattening, the distillation payload and
// decisions, the rendered block, and the memory prompt sections.

#include <gtest/gtest.h>

#include "memory/prefetch.hpp"
#include "memory/prompts.hpp"
#include "memory/retrieval/distill.hpp"
#include "memory/retrieval/intent.hpp"
#include "memory/retrieval/material.hpp"
#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using namespace retrieval;
using intent::IntentResult;
using intent::parse_intent;
using Strings = std::vector<std::string>;

TEST(IntentRewrite, AnswersAreReadStrictlyThroughTheBraceSliceOrBySalvage) {
  struct Case {
    std::string reply;
    std::optional<IntentResult> want;
  };
  const std::vector<Case> cases = {
      {R"({"intent":"chat","keys":[],"queries":[]})", IntentResult{"chat", {}, {}}},
      {"Sure:\n```json\n{\"intent\":\" lookup \",\"keys\":[\"tea\"],\"queries\":[\"tea order\"]}\n```",
       IntentResult{"lookup", {"tea"}, {"tea order"}}},
      {R"(["scrape", ["a1"], ["q one"]])", IntentResult{"scrape", {"a1"}, {"q one"}}},
      // cut inside the queries: closed strings kept, the open one dropped
      {R"({"intent": "scrape", "keys": ["小红书", "selector"], "queries": ["采集方法", "sel)",
       IntentResult{"scrape", {"小红书", "selector"}, {"采集方法"}}},
      // escapes in salvaged strings: \" is a quote, \u stays as plain text
      {R"({"intent":"x","keys":["a\"b","\u4e2d"],"queries":["q)",
       IntentResult{"x", {"a\"b", "u4e2d"}, {}}},
      {R"({"intent": "scrape", "keys": [")", std::nullopt},
      {"not json at all", std::nullopt},
      {R"({"intent":"x","intent":"y"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_intent(c.reply), c.want) << c.reply;
}

TEST(IntentRewrite, NormalisingKeepsTheFirstValidKeysAndQueriesByByteLength) {
  IntentResult raw;
  raw.keys = {"k1", " ", std::string(81, 'x'), "k2", "k3", "k4", "k5", "k6", "k7"};
  raw.queries = {std::string(200, 'q'), std::string(201, 'q'), "a", "b", "c", "d", "e"};
  const auto n = intent::normalise(raw);
  EXPECT_EQ(n.keys, (Strings{"k1", "k2", "k3", "k4", "k5", "k6", "k7"}));
  EXPECT_EQ(n.queries, (Strings{std::string(200, 'q'), "a", "b", "c", "d"}));
  EXPECT_EQ(intent::fallback_intent(" raw message "), (IntentResult{"unknown", {}, {" raw message "}}));
}

TEST(IntentRewrite, HistoryLinesCarryTheRoleAndEightyCharacters) {
  std::vector<llm::types::Message> history{llm::types::Message::user(std::string(90, 'a')),
                                           llm::types::Message::assistant_with_tool_calls("ok", {})};
  EXPECT_EQ(intent::format_history(history), "[user] " + std::string(80, 'a') + "\n[assistant] ok");
}

class IntentCall : public MemoryTest {};

TEST_F(IntentCall, ABlankMessageAsksNothingAndAnUnreadableAnswerFallsBack) {
  EXPECT_EQ(run_sync(intent::rewrite_intent(model_, {}, "   ")), IntentResult{});
  EXPECT_TRUE(model_->send_requests.empty());
  model_->add_send(reply("no idea"));
  EXPECT_EQ(run_sync(intent::rewrite_intent(model_, {}, "where is my tea")),
            intent::fallback_intent("where is my tea"));
  ASSERT_EQ(model_->send_requests.size(), 1u);
  const auto& user = std::get<llm::types::TextPart>(model_->send_requests[0][1].content.front());
  EXPECT_EQ(user.text, "## Latest user message\n\nwhere is my tea");
}

TEST(Materials, ConstructorsBuildTheirIdsTitlesAndSummaries) {
  const auto g = Material::new_graph("a:b", "  ", "body", 1.0f);
  EXPECT_EQ(g.id, "graph:a\uFF1Ab");
  EXPECT_EQ(g.title, "a:b");
  EXPECT_EQ(g.summary, "知识图谱实体");
  EXPECT_EQ(Material::new_graph("n", " shop ", "b", 1.0f).summary, "图谱实体 · shop");
  EXPECT_EQ(Material::new_rag("c1", "c1", "t", 1.0f, "s", "b").id, "rag:c1/c1");
  const auto s = Material::new_skill("web", 7, std::string(130, 'x'), 1.0f, "ctx");
  EXPECT_EQ(s.id, "skill:web#7");
  EXPECT_EQ(s.title, "web:7");
  EXPECT_EQ(s.summary, std::string(120, 'x'));
  EXPECT_EQ(render_entity_body("  ", {{"a", "b", ""}, {"a", "c", " rel "}}),
            "\n关联:\n- a → b\n- a → c:rel\n");
  EXPECT_EQ(render_entity_body(" desc ", {}), "desc\n");
}

TEST(Materials, FlatteningKeepsReservedPlacesForKnowledgeAndGraph) {
  auto many = [](Source src, int n) {
    std::vector<Material> out;
    for (int i = 1; i <= n; ++i) out.push_back(Material{std::to_string(i), "", "", "", 0, src});
    return out;
  };
  auto ids = [](const std::vector<const Material*>& list) {
    std::vector<std::string> out;
    for (const auto* m : list) out.push_back(std::string(source_label(m->source)) + m->id);
    return out;
  };
  RetrievalResult big{many(Source::Memory, 20), {}, many(Source::Rag, 5), many(Source::Graph, 4)};
  auto flat = ids(big.flatten_with_quota(18, 3, 2));
  ASSERT_EQ(flat.size(), 18u);
  EXPECT_EQ(flat[12], "mem13");
  EXPECT_EQ((Strings(flat.begin() + 13, flat.end())),
            (Strings{"rag1", "rag2", "rag3", "graph1", "graph2"}));
  RetrievalResult small{{}, {}, many(Source::Rag, 3), many(Source::Graph, 2)};
  EXPECT_EQ(ids(small.flatten_with_quota(4, 3, 2)), (Strings{"rag1", "rag2", "rag3", "graph1"}));
}

TEST(Distill, PayloadBudgetAndDecisions) {
  EXPECT_EQ(distill::output_budget(3), 1024u);
  EXPECT_EQ(distill::output_budget(20), 4096u);
  std::vector<Material> mats{Material::new_memory("m1", "n1", "d1", std::string(700, 'a'), 1),
                             Material::new_memory("m2", "n2", "d2", std::string(701, 'b'), 1)};
  const auto payload = distill::render_payload("q", mats);
  EXPECT_NE(payload.find("### [1] id=mem:m1 source=mem\nTitle: n1\nSummary: d1\nBody:\n" +
                         std::string(700, 'a') + "\n"),
            std::string::npos);
  EXPECT_NE(payload.find(std::string(700, 'b') + "\u2026\n"), std::string::npos);

  EXPECT_FALSE(distill::parse_distill(R"({"items":[{"id":"mem:m1","keep":"partial"}]})"));
  const auto raw = distill::parse_distill(
      "```json\n{\"items\":[{\"id\":\"mem:m1\",\"keep\":\"drop\"},{\"id\":\"mem:m1\",\"keep\":"
      "\"summary\"}]}\n```");
  ASSERT_TRUE(raw);
  const auto applied = distill::apply_decisions(mats, raw->items);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].keep, distill::KeepDecision::Summary);  // the later item wins
  EXPECT_EQ(applied[0].summary, "");
  EXPECT_EQ(applied[1].keep, distill::KeepDecision::Full);  // not mentioned
}

TEST(Distill, RenderedBlockListsKeptMaterialsAndNothingWhenAllAreDropped) {
  using distill::DistilledMaterial;
  using distill::KeepDecision;
  const auto mem = Material::new_memory("m1", "tea", "d", "Green tea only.", 1);
  const auto rag = Material::new_rag("c", "c", "file.md", 1, "s", "long body");
  const std::string text = prefetch::render_distilled(
      {DistilledMaterial{mem, "", KeepDecision::Full},
       DistilledMaterial{rag, "short", KeepDecision::Summary},
       DistilledMaterial{rag, "", KeepDecision::Drop}});
  EXPECT_EQ(text,
            "以下是与当前对话相关的材料（来自 memory / skill / rag / graph）。请参考，但注意验证时效性。\n"
            "若需展开某条全文，可用其 id 调对应工具：memory_ops.get / skill_ops.show / "
            "knowledge_ops.read_by_id（rag: 与 graph: 两种 id 都吃）。\n\n"
            "### [memory/full] tea  \u00B7  id=mem:m1\nGreen tea only.\n\n"
            "### [rag/summary] file.md  \u00B7  id=rag:c/c\nshort");
  EXPECT_EQ(prefetch::render_distilled({DistilledMaterial{mem, "", KeepDecision::Drop}}), "");
}

TEST(MemoryPrompts, SectionsHaveTheirFixedShape) {
  EXPECT_EQ(prompts::build_subagent_memory_prompt(false),
            "## 记忆系统\n\n你有一个持久记忆系统，可以跨会话保存和访问信息。\n\n"
            "系统会自动在对话开始时为你召回相关记忆，并在对话结束后自动提取值得记住的信息。\n"
            "如果下方 `## 相关记忆` 中有内容，请参考但注意验证时效性。");
  const auto types = prompts::build_memory_types_section();
  EXPECT_TRUE(types.starts_with("**user** — 用户画像信息：角色、知识水平、沟通偏好\n  - 何时保存: "));
  EXPECT_TRUE(types.ends_with("  - 如何使用: 执行自动操作前检查相关偏好约束"));
  const auto main = prompts::build_memory_prompt_section();
  EXPECT_TRUE(main.starts_with("## 记忆系统\n\n你有一个持久记忆系统"));
  EXPECT_NE(main.find("### 记忆类型\n\n" + types + "\n\n### 什么不该存\n\n"), std::string::npos);
  EXPECT_TRUE(main.ends_with("- **上下文** = 搜索/查询获得的实时数据 — 通过工具调用获取"));
  const auto detailed = prompts::build_subagent_memory_prompt(true);
  EXPECT_NE(detailed.find("### 什么不该存\n\n以下信息不需要保存为记忆："), std::string::npos);
  EXPECT_TRUE(detailed.ends_with("— 那才值得保存\n\n系统会自动在对话开始时为你召回相关记忆，并在对话结束后自动提取值得记住的信息。\n"
                                 "如果下方 `## 相关记忆` 中有内容，请参考但注意验证时效性。"));
}

}  // namespace
}  // namespace nolva::memory::test
