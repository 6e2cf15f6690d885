#include "db/html_cache_store.hpp"

#include <gtest/gtest.h>

#include "business_fixture.hpp"

namespace nolva::db::html_cache_store {
namespace {

class HtmlCacheStoreTest : public testing_support::BusinessDbTest {
 protected:
  CacheEntry entry(const std::string& id, int64_t created, int64_t last_use) {
    CacheEntry e;
    e.id = id;
    e.url = "https://example.test/" + id;
    e.final_url = e.url + "?final";
    e.title = "T " + id;
    e.raw_html = {0x28, 0xb5, 0x2f, 0xfd, 0x00};
    e.compressed = true;
    e.raw_html_size = 1234;
    e.markdown = "# " + id;
    e.create_time = created;
    e.last_use = last_use;
    e.access_count = 3;
    e.client_id = "client";
    e.metadata = {{"a", "b"}, "agent-1", std::nullopt};
    return e;
  }
};

TEST_F(HtmlCacheStoreTest, UpsertKeepsFirstCreateTimeAndTakesEverythingElse) {
  auto conn = pool_.get();
  upsert(*conn, entry("x", 100, 200));
  auto again = entry("x", 999, 300);
  again.access_count = 7;
  again.title = "new";
  upsert(*conn, again);
  const auto all = load_all(*conn, 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].create_time, 100);
  EXPECT_EQ(all[0].last_use, 300);
  EXPECT_EQ(all[0].access_count, 7);
  EXPECT_EQ(all[0].title, "new");
  EXPECT_EQ(all[0].raw_html, again.raw_html);
  EXPECT_TRUE(all[0].compressed);
  EXPECT_EQ(all[0].metadata.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[0].metadata.agent_id, "agent-1");
  EXPECT_EQ(all[0].metadata.conversation_id, std::nullopt);
}

TEST_F(HtmlCacheStoreTest, LoadsTheMostRecentlyUsedFirst) {
  auto conn = pool_.get();
  upsert(*conn, entry("a", 1, 10));
  upsert(*conn, entry("b", 1, 30));
  upsert(*conn, entry("c", 1, 20));
  const auto two = load_all(*conn, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "b");
  EXPECT_EQ(two[1].id, "c");
}

TEST_F(HtmlCacheStoreTest, MetadataTextIsCompactAndOrdered) {
  EXPECT_EQ(metadata_to_json({}), R"({"tags":[],"agent_id":null,"conversation_id":null})");
  EXPECT_EQ(metadata_to_json({{"t"}, "a", "c"}),
            R"({"tags":["t"],"agent_id":"a","conversation_id":"c"})");
}

struct MetadataCase {
  const char* stored;
  std::vector<std::string> tags;
  std::optional<std::string> agent_id;
};

class MetadataReadTest : public HtmlCacheStoreTest,
                         public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(MetadataReadTest, ReadsLeniently) {
  auto conn = pool_.get();
  upsert(*conn, entry("x", 1, 1));
  conn->execute("UPDATE html_cache_entries SET metadata_json = ?1, compressed = 2",
                GetParam().stored);
  const auto all = load_all(*conn, 1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].metadata.tags, GetParam().tags);
  EXPECT_EQ(all[0].metadata.agent_id, GetParam().agent_id);
  EXPECT_TRUE(all[0].compressed);  // 2 reads as compressed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataReadTest,
    ::testing::Values(MetadataCase{"not json", {}, std::nullopt},
                      MetadataCase{R"({"tags":[1,"s",null]})", {"s"}, std::nullopt},
                      MetadataCase{R"({"tags":"x","agent_id":5})", {}, std::nullopt},
                      MetadataCase{R"([1])", {}, std::nullopt},
                      MetadataCase{R"({"agent_id":"a"})", {}, "a"}));

}  // namespace
}  // namespace nolva::db::html_cache_store
