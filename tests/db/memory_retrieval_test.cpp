#include "db/memory_retrieval.hpp"

#include <gtest/gtest.h>

#include "business_fixture.hpp"
#include "fake_embedding.hpp"

namespace nolva::db::memories {
namespace {

class MemoryRetrievalTest : public testing_support::BusinessDbTest {
 protected:
  MemoryRetrievalTest() : store_(pool_) {}
  void install() {
    store_.set_embedding_provider(provider_);
    store_.set_background_executor([](std::function<void()> f) { f(); });
  }
  std::string add(const std::string& name, const std::string& description = "") {
    return store_.insert({"me", name, description, "b", MemoryType::User}).id;
  }
  int64_t reads() { return scalar("SELECT COALESCE(SUM(access_count), 0) FROM memories"); }

  std::shared_ptr<testing_support::FakeEmbedding> provider_ =
      std::make_shared<testing_support::FakeEmbedding>("fake", 2);
  MemoryStore store_;
};

TEST_F(MemoryRetrievalTest, NothingAskedNothingRead) {
  install();
  add("a");
  EXPECT_TRUE(retrieve_memory(&store_, "me", {}, {}).empty());
  EXPECT_TRUE(retrieve_memory(nullptr, "me", {"q"}, {"a"}).empty());
  EXPECT_EQ(reads(), 0);
}

TEST_F(MemoryRetrievalTest, KeywordHitsRankAfterVectorHitsAndVectorScoresWin) {
  install();
  provider_->vectors["vector hit\n\n\n\nb"] = {1, 0};
  provider_->vectors["both\n\nkeyword\n\nb"] = {1, 1};
  provider_->vectors["q"] = {1, 0};
  const auto v = add("vector hit");
  const auto both = add("both", "keyword");
  const auto kw = add("keyword only");
  exec("UPDATE memories SET embedding = NULL, embedding_status = 'pending' WHERE id = ?1", kw);
  const auto got = retrieve_memory(&store_, "me", {"q"}, {"keyword"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "mem:" + v);
  EXPECT_FLOAT_EQ(got[0].score, 1.0f);
  EXPECT_EQ(got[2].id, "mem:" + kw);
  EXPECT_EQ(got[2].score, 0.0f);
  EXPECT_EQ(got[1].id, "mem:" + both);
  EXPECT_NEAR(got[1].score, 0.7071f, 1e-4);  // found by both: keeps its vector score
  EXPECT_TRUE(got[0].content.starts_with("---\nname: vector hit"));
  EXPECT_EQ(reads(), 3);
}

TEST_F(MemoryRetrievalTest, OnlyTheFifteenBestAreRead) {
  for (int i = 0; i < 20; ++i) add("topic " + std::to_string(i));
  // No provider: the keyword part alone decides.
  const auto got = retrieve_memory(&store_, "me", {"q"}, {"topic", "t", "o", "p", "i", "c", "x"});
  EXPECT_EQ(got.size(), 15u);
  EXPECT_EQ(reads(), 15);
}

TEST_F(MemoryRetrievalTest, AFailingProviderLeavesTheKeywordPart) {
  install();
  const auto a = add("alpha");
  provider_->fail = true;
  const auto got = retrieve_memory(&store_, "me", {"q"}, {"ALPHA"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "mem:" + a);
}

}  // namespace
}  // namespace nolva::db::memories
