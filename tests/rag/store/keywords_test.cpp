#include "rag/store/keywords.hpp"

#include <gtest/gtest.h>

#include "rag/vault/rag_error.hpp"
#include "scripted_llm.hpp"

namespace nolva::rag::store {
namespace {

using KW = ExtractedKeywords;

TEST(RagKeywords, ParseTable) {
  const std::vector<std::pair<std::string, KW>> cases = {
      {"```json\n{\"high_level_keywords\":[\"a\",\"b\"],\"low_level_keywords\":[\"c\"]}\n```",
       {{"a", "b"}, {"c"}}},
      {"Sure: {\"high_level_keywords\":[\"x\"],\"low_level_keywords\":[]} hope it helps",
       {{"x"}, {}}},
      {"```\n{\"high_level_keywords\":[\"x\"]}\n``` trailing", {{"x"}, {}}},
      {"{\"highLevelKeywords\":[\"h\"],\"low_level_keywords\":null}", {{"h"}, {}}},
      {"[[\"h\"],[\"l\"]]", {{"h"}, {"l"}}},
      {"{\"high_level_keywords\":[\"a\"],\"high_level_keywords\":[\"b\"]}", {}},
      {"{\"high_level_keywords\":[\"a\"],\"highLevelKeywords\":[\"b\"]}", {}},
      {"{\"high_level_keywords\":[\"a\",1]}", {}},
      {"```JSON\n{\"high_level_keywords\":[\"a\"]}\n```", {}},
      {"} before {", {}},
      {"[[\"a\"],[\"b\"],[\"c\"]]", {}},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(parse_keywords(answer), want) << answer;
}

TEST(RagKeywords, CacheFailuresAndEviction) {
  test::Runner runner;
  auto llm = std::make_shared<test::ScriptedLlm>([](const test::LlmCall& c) -> std::string {
    if (c.user == "查询: boom") throw RagError(RagError::Kind::Llm, "down");
    if (c.user == "查询: junk") return "no json here";
    return R"({"high_level_keywords":["h"],"low_level_keywords":[")" + c.user.substr(8) + "\"]}";
  });
  KeywordExtractor ex(llm, 2);
  EXPECT_EQ(runner.run(ex.extract("   ")), KW{});
  EXPECT_TRUE(llm->calls().empty());

  const auto first = runner.run(ex.extract("alpha"));
  EXPECT_EQ(first, (KW{{"h"}, {"alpha"}}));
  EXPECT_EQ(llm->calls()[0].task, RagLlmTask::Extraction);
  EXPECT_EQ(llm->calls()[0].max_tokens, 512U);
  EXPECT_EQ(runner.run(ex.extract("  alpha\n")), first);  // trimmed key: cached
  EXPECT_EQ(llm->calls().size(), 1U);
  runner.run(ex.extract("Alpha"));  // case counts
  EXPECT_EQ(llm->calls().size(), 2U);

  // A failed call is not cached; an unreadable answer is, as empty lists.
  EXPECT_EQ(runner.run(ex.extract("boom")), KW{});
  EXPECT_EQ(runner.run(ex.extract("boom")), KW{});
  EXPECT_EQ(llm->calls().size(), 4U);
  EXPECT_EQ(runner.run(ex.extract("junk")), KW{});
  // Capacity 2: "junk" and "Alpha" stay, "alpha" (least recently used) went.
  EXPECT_EQ(ex.cached(), 2U);
  runner.run(ex.extract("junk"));
  EXPECT_EQ(llm->calls().size(), 5U);
  runner.run(ex.extract("alpha"));
  EXPECT_EQ(llm->calls().size(), 6U);
}

}  // namespace
}  // namespace nolva::rag::store
