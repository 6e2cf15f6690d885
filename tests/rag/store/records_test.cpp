#include "rag/store/records.hpp"

#include <gtest/gtest.h>

#include "rag/store/errors.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace nolva::rag::store {
namespace {

std::vector<std::string> member_names(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(RagRecords, ChunkIdsHashContentOrImagePlace) {
  auto a = Chunk::text("doc-1", "same text", 0, 2);
  auto b = Chunk::text("doc-2", "same text", 7, 2);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(Chunk::text("d", "", 0, 0).id, "chunk-" + util::md5_hex(""));

  auto i1 = Chunk::image("doc", "blob", 3, "a cat");
  auto i2 = Chunk::image("doc", "blob", 3, "a dog");
  auto i3 = Chunk::image("doc", "blob", 4, "a cat");
  EXPECT_EQ(i1.id, i2.id);
  EXPECT_NE(i1.id, i3.id);
  EXPECT_EQ(i1.id, "imgchunk-" + util::md5_hex("doc|blob|3"));
  EXPECT_EQ(i1.kind, ChunkKind::Image);
}

TEST(RagRecords, AbsentOptionalsAreLeftOutInOrder) {
  auto c = Chunk::text("doc", "body", 1, 3);
  EXPECT_EQ(member_names(to_json(c)),
            (std::vector<std::string>{"id", "full_doc_id", "content", "tokens",
                                      "chunk_order_index", "kind", "created_at"}));
  Document d;
  d.id = "doc";
  d.content = "x";
  EXPECT_EQ(member_names(to_json(d)),
            (std::vector<std::string>{"id", "content", "status", "created_at", "updated_at"}));
  auto back = chunk_from_json_text(to_json_text(c));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->id, c.id);
  EXPECT_EQ(back->created_at, c.created_at);
}

TEST(RagRecords, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case chunks[] = {
      {R"({"id":"c","full_doc_id":"d","content":"x","tokens":1,"chunk_order_index":0,"created_at":5,"score":1})",
       ""},
      {R"({"id":"c","full_doc_id":"d","content":"x","tokens":1,"chunk_order_index":0})",
       "missing field `created_at`"},
      {R"({"id":"c","id":"c","full_doc_id":"d","content":"x","tokens":1,"chunk_order_index":0,"created_at":5})",
       "duplicate field `id`"},
  };
  for (const auto& c : chunks) {
    auto r = chunk_from_json_text(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->kind, ChunkKind::Text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto doc = [](const char* extra) {
    return boost::json::parse(std::string(R"({"id":"d","content":"x","created_at":1,"updated_at":2)") +
                              extra + "}");
  };
  EXPECT_FALSE(document_from_json(doc(R"(,"status":"processed")")).has_value());
  EXPECT_FALSE(document_from_json(doc(R"(,"status":"PENDING","chunks_count":4294967296)")).has_value());
  auto ok = document_from_json(doc(R"(,"status":"FAILED","metadata":null)"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, DocumentStatus::Failed);
  EXPECT_FALSE(to_json(*ok).as_object().contains("metadata"));
}

TEST(RagRecords, ErrorsCrossTheEdgeWithTheirKinds) {
  EXPECT_EQ(to_app_error(RagError::not_found("row not found")).kind(), AppError::Kind::NotFound);
  EXPECT_EQ(to_app_error(RagError::conflict("x")).kind(), AppError::Kind::Conflict);
  auto bad = to_app_error(RagError::invalid_input("bad dim"));
  EXPECT_EQ(bad.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(bad.message(), "bad dim");
  auto cancelled = to_app_error(RagError(RagError::Kind::Cancelled, ""));
  EXPECT_EQ(cancelled.kind(), AppError::Kind::Internal);
  EXPECT_EQ(cancelled.message(), "Cancelled");
  EXPECT_STREQ(embedding_error(llm::EmbeddingError::empty_input()).what(),
               ("Embedding error: " + llm::EmbeddingError::empty_input().message()).c_str());
}

}  // namespace
}  // namespace nolva::rag::store
