#include "memory/keyword_fallback.hpp"

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using keyword::keyword_fallback_memories;
using keyword::keywords_of;

TEST(KeywordFallback, QueriesSplitOnlyAtListSeparators) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {}},
      {"   ", {}},
      {"Ab", {"ab"}},
      {"English phrase with spaces", {"english phrase with spaces"}},
      {"topic_a,topic_b,xhs", {"topic_a", "topic_b", "xhs"}},
      {"a,b", {}},
      {"x\u3001茶", {"茶"}},
      {"tea\r;Coffee | tea", {"tea", "coffee", "tea"}},
      {"一，二；三", {"一", "二；三"}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(keywords_of(query), want) << query;
}

class KeywordFallbackStore : public MemoryTest {};

TEST_F(KeywordFallbackStore, RanksByKeywordsThenIdAndCountsAccesses) {
  const auto both = add("topic_a notes", "about topic_b");
  const auto one = add("topic_a only", "");
  const auto other = add("unrelated", "nothing", "someone-else");
  const auto none = add("Phrase", "with spaces");  // "phrase with spaces" across the join

  auto ranked = keyword_fallback_memories(*store_, "me", "topic_a,topic_b,xhs", 5);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, both.id);
  EXPECT_EQ(ranked[1].id, one.id);
  EXPECT_EQ(ranked[0].access_count, 1);

  auto phrase = keyword_fallback_memories(*store_, "me", "PHRASE WITH SPACES", 5);
  ASSERT_EQ(phrase.size(), 1u);
  EXPECT_EQ(phrase[0].id, none.id);

  // A limit of 0 reads and counts nothing; other identities are never searched.
  EXPECT_TRUE(keyword_fallback_memories(*store_, "me", "topic_a", 0).empty());
  EXPECT_EQ(store_->get("me", one.id)->access_count, 1);
  EXPECT_TRUE(keyword_fallback_memories(*store_, "me", "unrelated", 5).empty());
  (void)other;

  // Equal scores come in ascending id order.
  auto tied = keyword_fallback_memories(*store_, "me", "topic_a", 5);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_LT(tied[0].id, tied[1].id);
}

}  // namespace
}  // namespace nolva::memory::test
