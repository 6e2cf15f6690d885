#include "rag/store/purge.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "fixture.hpp"
#include "rag/store/fts.hpp"
#include "rag/store/index_state.hpp"
#include "rag/store/links.hpp"
#include "rag/store/records.hpp"
#include "rag/vault/rag_error.hpp"
#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"

namespace nolva::rag::store {
namespace {

namespace bj = boost::json;
constexpr std::size_t kDim = 4;

class Purge : public ::testing::Test {
 protected:
  // A chunk of `doc` indexed for `file`: record, vector and full-text row.
  std::string add_chunk(const std::string& doc, const std::string& file, const std::string& text) {
    auto c = Chunk::text(doc, text, 0, 1);
    kv_->upsert({{c.id, to_json(c)}});
    vectors_->upsert({{c.id, {1, 0, 0, 0}, bj::parse(R"({"type":"chunk"})")}});
    fts::insert_chunks(db_.pool, file, doc, std::span<const Chunk>(&c, 1));
    return c.id;
  }
  void add_vector(const std::string& id) { vectors_->upsert({{id, {0, 1, 0, 0}, nullptr}}); }
  bool has_vector(const std::string& id) const { return vectors_->get_by_id(id).has_value(); }
  std::size_t image_rows() const {
    return static_cast<std::size_t>(
        db_.pool.get()->query_scalar<int64_t>("SELECT COUNT(*) FROM rag_chunk_images").value_or(0));
  }
  void add_image_row(const std::string& chunk_id, const std::string& doc) {
    auto conn = db_.pool.get();
    conn->execute(
        "INSERT OR IGNORE INTO rag_blobs (hash, rel_path, size_bytes, created_at) VALUES ('img', "
        "'img', 0, 0)");
    conn->execute(
        "INSERT INTO rag_chunk_images (id, chunk_id, document_id, blob_hash, ord_index, "
        "created_at, updated_at) VALUES (?1, ?1, ?2, 'img', 0, 0, 0)",
        chunk_id, doc);
  }

  test::RagDb db_;
  std::shared_ptr<KvStorage> kv_ = std::make_shared<KvStorage>(db_.pool, "default");
  std::shared_ptr<VectorStorage> vectors_ =
      std::make_shared<VectorStorage>(db_.pool, "default", kDim);
  std::shared_ptr<GraphStorage> graph_ = std::make_shared<GraphStorage>(db_.pool, "default");
  ChunkPurger purger_{kv_, vectors_, graph_, db_.pool};
};

TEST_F(Purge, GraphCompactionAndVectors) {
  const auto c1 = add_chunk("D", "f1", "one");
  const auto c2 = add_chunk("D", "f1", "two");
  const auto c3 = add_chunk("E", "f2", "three");
  graph_->upsert_edge("A", "B", {{"source_id", " " + c1 + ",," + c2}});
  graph_->upsert_edge("A", "C", {{"source_id", c1}});
  graph_->upsert_edge("C", "B", {{"source_id", c3}});
  graph_->upsert_node("A", {{"source_id", c1 + "," + c3}});
  graph_->upsert_node("C", {{"source_id", c1}});
  graph_->upsert_node("N", {{"source_id", 5}});  // not a string: never touched
  for (const auto& id :
       {entity_vector_id("C"), entity_vector_id("A"), relationship_vector_id("A", "C"),
        relationship_vector_id("C", "B"), relationship_vector_id("A", "B")}) {
    add_vector(id);
  }

  const auto out = purger_.purge("D", {c1}, false);
  EXPECT_EQ(out, (PurgeOutcome{1, 1, 1, 2, 0}));
  EXPECT_EQ(graph_->get_edge("A", "B")->props.at("source_id"), bj::value(c2));
  EXPECT_EQ(graph_->get_node("A")->props.at("source_id"), bj::value(c3));
  EXPECT_FALSE(graph_->has_edge("A", "C"));
  EXPECT_FALSE(graph_->has_edge("C", "B"));
  EXPECT_FALSE(graph_->has_node("C"));
  EXPECT_TRUE(graph_->has_node("N"));
  EXPECT_FALSE(has_vector(c1));
  EXPECT_FALSE(kv_->get_by_id(c1));
  EXPECT_TRUE(has_vector(c2));
  EXPECT_FALSE(has_vector(entity_vector_id("C")));
  EXPECT_FALSE(has_vector(relationship_vector_id("A", "C")));
  EXPECT_FALSE(has_vector(relationship_vector_id("C", "B")));
  EXPECT_TRUE(has_vector(relationship_vector_id("A", "B")));
  EXPECT_TRUE(has_vector(entity_vector_id("A")));
  EXPECT_EQ(
      bj::serialize(to_json(out)),
      R"({"chunks_removed":1,"entities_removed":1,"entities_compacted":1,"relationships_removed":2,"relationships_compacted":0})");
}

TEST_F(Purge, DocumentKeepsChunksOtherDocumentsShare) {
  const auto shared = add_chunk("D", "f1", "same paragraph");
  add_chunk("E", "f2", "same paragraph");  // same id; the record now names E
  const auto own = add_chunk("D", "f1", "only in D");
  kv_->upsert({{"D", bj::parse(R"({"id":"D"})")}});
  add_image_row(own, "D");
  graph_->upsert_node("X", {{"source_id", shared}});

  EXPECT_EQ(purger_.chunk_ids_for_document("D"), std::vector<std::string>{own});
  const auto out = purger_.purge("D", {shared, own}, true);
  EXPECT_EQ(out.chunks_removed, 1U);
  EXPECT_TRUE(kv_->get_by_id(shared));
  EXPECT_TRUE(has_vector(shared));
  EXPECT_TRUE(graph_->has_node("X"));
  EXPECT_FALSE(kv_->get_by_id(own));
  EXPECT_FALSE(get_document(*kv_, "D"));
  EXPECT_EQ(image_rows(), 0U);
  // E's full-text rows stay; D's are gone.
  const auto hits = fts::search(db_.pool, "paragraph", 10);
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].doc_id, "E");
}

TEST_F(Purge, RecordOwnerKeepsChunksAnotherDocumentIndexed) {
  const auto shared = add_chunk("D", "f1", "same paragraph of text");
  add_chunk("E", "f2", "same paragraph of text");  // the record now names E
  const auto out = purger_.purge("E", {shared}, true);
  EXPECT_EQ(out.chunks_removed, 0U);  // D's index rows still show it
  EXPECT_TRUE(kv_->get_by_id(shared));
  EXPECT_TRUE(has_vector(shared));
  // Once D is gone too, nothing holds the chunk any more.
  fts::delete_document(db_.pool, "D");
  EXPECT_EQ(purger_.purge("E", {shared}, true).chunks_removed, 1U);
  EXPECT_FALSE(kv_->get_by_id(shared));
}

TEST_F(Purge, SupersededAndBatches) {
  const auto a = add_chunk("D", "f", "alpha");
  EXPECT_EQ(purger_.purge_superseded("D", "D", {a}, {a}), PurgeOutcome{});
  EXPECT_TRUE(kv_->get_by_id(a));
  EXPECT_EQ(purger_.purge("D", {}, false), PurgeOutcome{});

  std::vector<std::string> many;
  for (int i = 0; i < 1201; ++i) {
    many.push_back("imgchunk-" + std::to_string(i));
    add_image_row(many.back(), "D");
  }
  EXPECT_EQ(purger_.purge("D", many, false).chunks_removed, 1201U);
  EXPECT_EQ(image_rows(), 0U);

  // Another document id: the old document goes whole, even with nothing stale.
  kv_->upsert({{"D", bj::parse(R"({"id":"D"})")}});
  const auto out = purger_.purge_superseded("D", "D2", {a}, {a});
  EXPECT_EQ(out.chunks_removed, 0U);
  EXPECT_FALSE(get_document(*kv_, "D"));
}

TEST_F(Purge, VaultFileCascade) {
  const auto root = db_.dir.path() / "vault";
  const vault::BlobStore store(root);
  const vault::VaultRepo repo(db_.pool);
  const auto blob = store.ingest_bytes("same bytes", "md");
  auto add_file = [&](const std::string& id) {
    repo.upsert_blob(blob.hash, blob.rel_path, static_cast<int64_t>(blob.size_bytes),
                     blob.mime_type);
    vault::VaultFile f;
    f.id = id;
    f.ns = "default";
    f.display_path = id + ".md";
    f.original_filename = id + ".md";
    f.blob_hash = blob.hash;
    f.source_type = "upload";
    f.document_id = "D";
    f.ingest_job_id = "job-" + id;
    repo.insert_file(f);
  };
  add_file("f1");
  add_file("f2");  // an identical upload: same blob, same document
  const auto c = add_chunk("D", "f1", "body");
  LinksRepo links(db_.pool);
  links.rebuild("f1", {{"", "url", "https://x.org", "https://x.org", std::nullopt, false}});
  links.rebuild("g", {{"", "kb", "f1", "[[kb:f1]]", std::nullopt, false}});
  IndexStateRepo::record(db_.pool, "f1", {"h", "m", "c1o1", 2}, {IndexStage::Chunk});

  std::vector<std::string> stopped;
  VaultCascade cascade{purger_, db_.pool, root,
                       [&](const std::string& job) { stopped.push_back(job); }, nullptr};
  auto out = delete_vault_file_cascade(cascade, "f1");
  EXPECT_EQ(stopped, std::vector<std::string>{"job-f1"});
  EXPECT_EQ(out.purge, PurgeOutcome{});  // f2 still points at the document
  EXPECT_FALSE(out.blob_removed);
  EXPECT_TRUE(kv_->get_by_id(c));
  EXPECT_FALSE(repo.get("f1"));
  EXPECT_EQ(repo.blob_ref_count(blob.hash), 1);
  EXPECT_TRUE(links.outgoing("f1").empty());
  EXPECT_TRUE(links.outgoing("g")[0].is_broken);
  EXPECT_FALSE(IndexStateRepo::get(db_.pool, "f1"));

  out = delete_vault_file_cascade(cascade, "f2");
  EXPECT_EQ(out.purge.chunks_removed, 1U);
  EXPECT_TRUE(out.blob_removed);
  EXPECT_FALSE(kv_->get_by_id(c));
  EXPECT_FALSE(std::filesystem::exists(root / blob.rel_path));

  try {
    delete_vault_file_cascade(cascade, "nope");
    FAIL() << "an unknown file must fail";
  } catch (const RagError& e) {
    EXPECT_EQ(e.kind(), RagError::Kind::NotFound);
    EXPECT_EQ(e.detail(), "vault file nope");
  }
}

TEST_F(Purge, EdgeWeightAdjustmentsAreNeverLost) {
  EXPECT_FLOAT_EQ(graph_->adjust_edge_weight("A", "B", 0.3), 0.8F);  // a new edge starts at 0.5
  EXPECT_FLOAT_EQ(graph_->adjust_edge_weight("A", "B", 0.5), 1.0F);
  EXPECT_FLOAT_EQ(graph_->adjust_edge_weight("A", "B", -2), 0.0F);
  EXPECT_FALSE(graph_->has_edge("B", "A"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) graph_->adjust_edge_weight("A", "B", 0.02);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NEAR(graph_->get_edge("A", "B")->props.at("weight").as_double(), 0.8, 1e-9);
}

}  // namespace
}  // namespace nolva::rag::store
