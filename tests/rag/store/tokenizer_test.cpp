#include "rag/store/tokenizer.hpp"

#include <gtest/gtest.h>

namespace nolva::rag::store {
namespace {

TEST(RagTokenizer, Segmentation) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"snake_case camelCase", "snake_case snakecase snake case camelcase camel case"},
      {"a_b", "a_b ab a b"},
      {"___", "___"},
      {"_x", "_x"},
      {"abc123", "abc123 abc 123"},
      {"XMLParser", "xmlparser"},
      {"A_A", "a_a aa a"},
      {"aA", "aa a a"},
      {"カ", "カ"},
      {"カタカナ", "カタ タカ カナ"},
      {"AI模型", "ai 模型"},
      {"向量检索", "向量 检索"},
      {"知识库检索", "知识 知识库 检索"},
      {"a-b", "a b"},
      {"  ,.!? 🙂 ", ""},
      {"ÉCOLE", "école"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_for_fts(c.text), c.tokens) << c.text;
}

TEST(RagTokenizer, MatchQueryIsAlwaysValid) {
  EXPECT_EQ(build_match_query("Vector检索"), std::optional<std::string>("\"vector\" OR \"检索\""));
  EXPECT_EQ(build_match_query("\"quoted\" NEAR(x) AND*"),
            std::optional<std::string>("\"quoted\" OR \"near\" OR \"x\" OR \"and\""));
  EXPECT_EQ(build_match_query("?! 🙂"), std::nullopt);
}

}  // namespace
}  // namespace nolva::rag::store
