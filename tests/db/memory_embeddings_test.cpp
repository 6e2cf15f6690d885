#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "business_fixture.hpp"
#include "db/memories.hpp"
#include "fake_embedding.hpp"

namespace nolva::db::memories {
namespace {

using testing_support::FakeEmbedding;

class MemoryEmbeddingsTest : public testing_support::BusinessDbTest {
 protected:
  MemoryEmbeddingsTest() : store_(pool_) {}
  void install() {
    store_.set_embedding_provider(provider_);
    store_.set_background_executor([](std::function<void()> f) { f(); });
  }
  // A memory row with a stored vector (or none).
  std::string row(const std::string& id, const std::optional<std::vector<float>>& v,
                  const std::string& provider = "fake", const std::string& identity = "me") {
    exec(
        "INSERT INTO memories (id, identity_id, name, content, updated_at) "
        "VALUES (?1, ?2, ?1, 'c', ?3)",
        id, identity, "2025-01-01T00:00:" + std::to_string(10 + counter_++) + "+00:00");
    if (v) persist_embedding_raw(pool_, id, *v, provider);
    return id;
  }
  std::string status(const std::string& id) {
    return text("SELECT embedding_status FROM memories WHERE id = ?1", id).value_or("");
  }

  int counter_ = 0;
  std::shared_ptr<FakeEmbedding> provider_ = std::make_shared<FakeEmbedding>();
  MemoryStore store_;
};

TEST(VectorBlob, IsLittleEndianFloatsWithoutHeader) {
  EXPECT_EQ(vec_to_blob({1.0f, -2.0f}),
            (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  EXPECT_EQ(blob_to_vec_f32(vec_to_blob({0.5f, 3.25f})), (std::vector<float>{0.5f, 3.25f}));
  EXPECT_TRUE(blob_to_vec_f32({}).empty());
  try {
    blob_to_vec_f32(std::vector<unsigned char>(10));
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "vector blob length 10 not multiple of 4");
  }
}

TEST(Similarity, IsTheCosineOverTheCommonPrefix) {
  EXPECT_FLOAT_EQ(cosine_similarity({1, 0}, {1, 0}), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity({1, 0}, {-1, 0}), -1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity({1, 0, 5}, {1, 0}), 1.0f);
  EXPECT_EQ(cosine_similarity({0, 0}, {1, 2}), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {1, 2}), 0.0f);
}

TEST(EmbedText, IsCutAt6000Characters) {
  const std::string body(5995, 'b');
  const auto whole = embed_text_for("n", "", body);
  EXPECT_EQ(whole.size(), 6000u);
  EXPECT_EQ(whole, "n\n\n\n\n" + body);
  const auto cut = embed_text_for("n", "", body + "z");
  EXPECT_EQ(cut, whole);
  std::string wide;
  for (int i = 0; i < 6001; ++i) wide += "中";
  EXPECT_EQ(embed_text_for("", "", wide).size(), (6000u - 4) * 3 + 4);
}

TEST(EmbeddingInterface, DefaultEmbedOneTakesTheLastVectorAndRefusesAnEmptyBatch) {
  struct Empty : FakeEmbedding {
    llm::EmbedResult<llm::EmbedBatch> embed(const std::vector<std::string>&) override {
      return llm::EmbedBatch{};
    }
  } empty;
  const auto r = empty.embed_one("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: provider returned empty batch for single input");
  FakeEmbedding ok;
  EXPECT_EQ(ok.embed_one("x").value(), ok.derived("x"));
  EXPECT_EQ(llm::EmbeddingError::dimension_mismatch(768, 384).message(),
            "Dimension mismatch: provider produces 384-d vectors but caller expected 768-d");
}

TEST(EmbeddingInterface, ManagerKeepsTheFirstProviderOfAnIdAndFindsTheDefaultLate) {
  llm::EmbeddingManager manager("ingest");
  const auto missing = manager.default_provider();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Provider not found: ingest");
  auto chat = std::make_shared<FakeEmbedding>("chat");
  ASSERT_TRUE(manager.register_provider(chat));
  const auto again = manager.register_provider(std::make_shared<FakeEmbedding>("chat"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Provider already registered: chat");
  auto ingest = std::make_shared<FakeEmbedding>("ingest");
  ASSERT_TRUE(llm::EmbeddingManager(manager).register_provider(ingest));  // copies share state
  EXPECT_EQ(manager.default_provider().value(), ingest);
}

TEST_F(MemoryEmbeddingsTest, WithoutProviderOrExecutorNothingIsEmbedded) {
  const auto a = store_.insert({"me", "a", "", "b", MemoryType::User});
  EXPECT_EQ(status(a.id), "pending");
  store_.set_embedding_provider(provider_);
  const auto b = store_.insert({"me", "b", "", "b", MemoryType::User});
  EXPECT_EQ(status(b.id), "pending");  // no background executor: dropped
  EXPECT_EQ(provider_->calls, 0);
  EXPECT_FALSE(store_.set_embedding_provider(std::make_shared<FakeEmbedding>("other")));
  EXPECT_EQ(store_.embedding_provider(), provider_);
}

TEST_F(MemoryEmbeddingsTest, BackgroundEmbeddingLandsAndFailuresLeaveTheMemoryWaiting) {
  std::vector<std::thread> threads;
  store_.set_embedding_provider(provider_);
  store_.set_background_executor([&](std::function<void()> f) { threads.emplace_back(f); });
  const auto a = store_.insert({"me", "a", "", "b", MemoryType::User});
  ASSERT_TRUE(testing::wait_until([&] { return status(a.id) == "ok"; }));
  EXPECT_EQ(scalar("SELECT embedding_dim FROM memories WHERE id = ?1", a.id), 4);
  EXPECT_EQ(text("SELECT embedding_provider_id FROM memories WHERE id = ?1", a.id), "fake");
  provider_->fail = true;
  const auto b = store_.insert({"me", "b", "", "b", MemoryType::User});
  for (auto& t : threads) t.join();
  EXPECT_EQ(status(b.id), "pending");
  EXPECT_EQ(store_.list_pending_embedding_ids("me", 10).at(0).id, b.id);
}

TEST_F(MemoryEmbeddingsTest, AVectorOfAnOlderTextDoesNotOverwriteTheNewerOne) {
  std::vector<std::function<void()>> queued;
  store_.set_embedding_provider(provider_);
  store_.set_background_executor([&](std::function<void()> f) { queued.push_back(std::move(f)); });
  const auto m = store_.insert({"me", "a", "", "old", MemoryType::User});
  exec("UPDATE memories SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = ?1", m.id);
  store_.update("me", m.id, "a", "", "new", "user");
  ASSERT_EQ(queued.size(), 2u);
  queued[0]();  // the first text's task finishes last… before the second here
  EXPECT_EQ(status(m.id), "pending");
  queued[1]();
  EXPECT_EQ(status(m.id), "ok");
}

TEST_F(MemoryEmbeddingsTest, ProviderChangeMarksOtherProvidersEmbeddingsStale) {
  row("p0", std::vector<float>{1, 0}, "p0");
  row("p1", std::vector<float>{1, 0}, "p1");
  row("none", std::vector<float>{1, 0}, "x");
  exec("UPDATE memories SET embedding_provider_id = NULL WHERE id = 'none'");
  row("waiting", std::nullopt);
  row("other", std::vector<float>{1, 0}, "p0", "someone");
  EXPECT_EQ(store_.mark_stale_on_provider_change("p1"), 3);
  EXPECT_EQ(status("p0"), "stale");
  EXPECT_EQ(status("none"), "stale");
  EXPECT_EQ(status("p1"), "ok");
  EXPECT_EQ(status("waiting"), "pending");
  EXPECT_EQ(status("other"), "stale");
  auto ids = store_.identities_with_pending_embeddings();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"me", "someone"}));
  std::vector<std::string> pending;
  for (const auto& p : store_.list_pending_embedding_ids("me", 10)) pending.push_back(p.id);
  EXPECT_EQ(pending, (std::vector<std::string>{"waiting", "none", "p0"}));  // newest first
}

TEST_F(MemoryEmbeddingsTest, PrefilterWithoutProviderReadsNothing) {
  exec("DROP TABLE memories");  // any read would now fail
  EXPECT_TRUE(store_.vector_prefilter("me", "q", 5).empty());
  EXPECT_TRUE(store_.vector_prefilter_batch("me", {"q"}, 5).empty());
}

TEST_F(MemoryEmbeddingsTest, PrefilterScoresEveryUsableCandidateBestFirst) {
  install();
  provider_->vectors["q"] = {1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) {
    row("m" + std::to_string(i), std::vector<float>{float(i), 1, 0, 0});
  }
  row("broken", std::vector<float>{1, 0, 0, 0});
  exec("UPDATE memories SET embedding = zeroblob(10), embedding_dim = NULL WHERE id = 'broken'");
  row("short", std::vector<float>{1, 0});
  row("zero", std::vector<float>{0, 0, 0, 0});
  row("elsewhere", std::vector<float>{1, 0, 0, 0}, "fake", "someone");
  row("stale", std::vector<float>{1, 0, 0, 0});
  exec("UPDATE memories SET embedding_status = 'stale' WHERE id = 'stale'");
  const auto got = store_.vector_prefilter("me", "q", 30);
  ASSERT_EQ(got.size(), 13u);  // twelve plus the zero vector
  EXPECT_EQ(got.front().first, "m11");
  EXPECT_EQ(got.back().first, "m0");
  EXPECT_FLOAT_EQ(got.back().second, 0.0f);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
  EXPECT_EQ(store_.vector_prefilter("me", "q", 3).size(), 3u);
  provider_->fail = true;
  EXPECT_TRUE(store_.vector_prefilter("me", "q", 3).empty());
}

TEST_F(MemoryEmbeddingsTest, BatchUsesOnlyQueriesOfTheFirstLength) {
  install();
  provider_->vectors["a"] = std::vector<float>(384, 0.0f);
  provider_->vectors["a"][0] = 1;
  provider_->vectors["b"] = provider_->vectors["a"];
  provider_->vectors["long"] = std::vector<float>(768, 0.0f);
  provider_->vectors["long"][1] = 1;
  std::vector<float> near(384, 0.0f), far(384, 0.0f);
  near[0] = 1;
  far[1] = 1;  // only the dropped 768-d query would rank this first
  row("near", near);
  row("far", far);
  const auto got = store_.vector_prefilter_batch("me", {"a", "b", "long"}, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "near");
}

TEST_F(MemoryEmbeddingsTest, BatchKeepsEachIdsBestScoreWithinTopK) {
  install();
  provider_->vectors["q1"] = {1, 0, 0, 0};
  provider_->vectors["q2"] = {0, 1, 0, 0};
  auto unit = [](float x, float y) {
    return std::vector<float>{x, y, std::sqrt(1 - x * x - y * y), 0};
  };
  row("A", unit(0.9f, 0));
  row("B", unit(0.8f, 0));
  row("X", unit(0.4f, 0.9f));
  for (float y : {0.99f, 0.98f, 0.97f, 0.96f, 0.95f}) row("Y" + std::to_string(y), unit(0, y));
  const auto got = store_.vector_prefilter_batch("me", {"q1", "q2"}, 5);
  EXPECT_EQ(got.size(), 8u);
  const auto x = std::find_if(got.begin(), got.end(), [](const auto& p) { return p.first == "X"; });
  ASSERT_NE(x, got.end());
  EXPECT_NEAR(x->second, 0.4f, 1e-5);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
  EXPECT_TRUE(store_.vector_prefilter_batch("me", {}, 5).empty());
}

}  // namespace
}  // namespace nolva::db::memories
