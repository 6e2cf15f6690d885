#include "rag/store/fts.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nolva::rag::store {
namespace {

Chunk chunk(std::string content, std::optional<std::string> heading = std::nullopt) {
  auto c = Chunk::text("doc", std::move(content), 0, 1);
  c.heading_path = std::move(heading);
  return c;
}

TEST(RagFts, HeadingText) {
  EXPECT_EQ(fts::heading_text(chunk("## Setup\nbody")), "setup");
  EXPECT_EQ(fts::heading_text(chunk("#Setup\nbody")), "");
  EXPECT_EQ(fts::heading_text(chunk("####### Setup")), "");
  EXPECT_EQ(fts::heading_text(chunk("body", "Guide > Install")), "guide install");
}

TEST(RagFts, InsertSearchDelete) {
  test::RagDb db;
  std::vector<Chunk> chunks = {chunk("The vector index ranks chunks."), chunk("   \n "),
                               chunk("全文检索使用倒排索引。"), chunk("nothing relevant")};
  EXPECT_EQ(fts::insert_chunks(db.pool, "file-1", "doc-1", chunks), 3u);
  EXPECT_EQ(fts::insert_chunks(db.pool, "file-1", "doc-1", {}), 0u);

  auto hits = fts::search(db.pool, "检索", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, chunks[2].id);
  EXPECT_EQ(hits[0].file_id, "file-1");
  EXPECT_EQ(hits[0].doc_id, "doc-1");
  EXPECT_LT(hits[0].score, 0);
  EXPECT_TRUE(fts::search(db.pool, "vector", 0).empty());
  EXPECT_TRUE(fts::search(db.pool, "?!", 10).empty());
  EXPECT_EQ(fts::search(db.pool, "\"vector\" AND NOT", 10).size(), 1u);

  EXPECT_EQ(fts::delete_document(db.pool, "no-such-doc"), 0u);
  EXPECT_EQ(fts::delete_file(db.pool, "file-1"), 3u);
  EXPECT_TRUE(fts::search(db.pool, "vector", 10).empty());
}

// The heading weighs twice the body: with the weights on the indexed columns a
// heading match outranks a body-only match of the same length.
TEST(RagFts, HeadingOutweighsBody) {
  test::RagDb db;
  std::vector<Chunk> chunks = {chunk("alpha beta gamma delta", "misc"),
                               chunk("other words here now", "alpha")};
  fts::insert_chunks(db.pool, "f", "d", chunks);
  auto hits = fts::search(db.pool, "alpha", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, chunks[1].id);
}

}  // namespace
}  // namespace nolva::rag::store
