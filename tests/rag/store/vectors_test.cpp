#include "rag/store/vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {
namespace {

namespace bj = boost::json;

std::vector<std::string> ids_of(const std::vector<VectorSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

void expect_rag_error(const std::function<void()>& fn, RagError::Kind kind, const std::string& what) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << what;
  } catch (const RagError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.detail(), what);
  }
}

TEST(RagVectors, CosineRankingAndDimensionRefusals) {
  test::RagDb db;
  VectorStorage vs(db.pool, "ns", 2);
  vs.upsert({{"same", {1, 0}, bj::parse(R"({"type":"chunk"})")},
             {"ortho", {0, 1}, bj::parse(R"({"type":"chunk"})")},
             {"opposite", {-1, 0}, bj::parse(R"({"type":"chunk"})")},
             {"zero", {0, 0}, nullptr}});
  const std::vector<float> q{1, 0};
  auto all = vs.query(q, 10);
  ASSERT_EQ(ids_of(all), (std::vector<std::string>{"same", "ortho", "zero", "opposite"}));
  EXPECT_FLOAT_EQ(all[0].score, 1);
  EXPECT_FLOAT_EQ(all[3].score, -1);
  EXPECT_EQ(all[2].score, 0);  // a zero row scores 0, and ties keep load order
  EXPECT_EQ(vs.query(q, 2).size(), 2u);
  EXPECT_TRUE(vs.query(std::vector<float>{0, 0}, 10)[0].score == 0);

  expect_rag_error([&] { vs.query(std::vector<float>{1, 0, 0}, 1); },
                   RagError::Kind::InvalidInput, "query dim 3 != storage dim 2");
  expect_rag_error([&] { vs.upsert({{"a", {1, 0}, nullptr}, {"b", {1, 0, 0}, nullptr}}); },
                   RagError::Kind::InvalidInput, "vector for b has dim 3 != 2");
  EXPECT_FALSE(vs.get_by_id("a").has_value());
}

// Entity and relationship vectors share the namespace; when they outscore the
// chunks, ranking first and filtering after would return fewer chunks than asked.
TEST(RagVectors, FiltersBeforeRanking) {
  test::RagDb db;
  VectorStorage vs(db.pool, "ns", 2);
  std::vector<VectorRecord> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back({"ent" + std::to_string(i), {1, 0.01f * i}, bj::parse(R"({"type":"entity"})")});
  }
  rows.push_back({"c1", {0.5f, 1}, bj::parse(R"({"type":"chunk"})")});
  rows.push_back({"c2", {0.1f, 1}, bj::parse(R"({"type":"chunk"})")});
  vs.upsert(rows);
  MetadataFilter chunks;
  chunks.type = "chunk";
  EXPECT_EQ(ids_of(vs.query_filtered(std::vector<float>{1, 0}, 2, nullptr, &chunks)),
            (std::vector<std::string>{"c1", "c2"}));

  MetadataFilter allowed;
  allowed.allowed_ids = std::vector<std::string>{"c2", "ent3"};
  EXPECT_EQ(ids_of(vs.query_filtered(std::vector<float>{0, 1}, 5, nullptr, &allowed)),
            (std::vector<std::string>{"c2", "ent3"}));
  const std::vector<std::string> ids{"c1"};
  EXPECT_TRUE(vs.query_filtered(std::vector<float>{0, 1}, 5, &ids, &allowed).empty());
  // An empty id list searches the whole namespace.
  const std::vector<std::string> none;
  EXPECT_EQ(vs.query(std::vector<float>{0, 1}, 100, &none).size(), 12u);
}

TEST(RagVectors, NanScoresRankLast) {
  test::RagDb db;
  VectorStorage vs(db.pool, "ns", 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<VectorRecord> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back({"n" + std::to_string(i), {nan, 1}, nullptr});
    rows.push_back({"v" + std::to_string(i), {1, 0.02f * i}, nullptr});
  }
  vs.upsert(rows);
  auto hits = vs.query(std::vector<float>{1, 0}, 100);
  ASSERT_EQ(hits.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(std::isnan(hits[i].score)) << i;
    EXPECT_TRUE(std::isnan(hits[50 + i].score)) << i;
  }
  EXPECT_EQ(hits[0].id, "v0");
  EXPECT_EQ(hits[50].id, "n0");  // NaNs among themselves keep load order
}

// The in-memory matrix follows this instance's writes, and a reload reads what
// the file holds.
TEST(RagVectors, MatrixFollowsWritesAndFile) {
  test::RagDb db;
  VectorStorage vs(db.pool, "ns", 2);
  vs.upsert({{"a", {1, 0}, bj::parse(R"({"entity_name":"Acme"})")},
             {"b", {0, 1}, bj::parse(R"({"src":"Acme Corp","dst":"X"})")},
             {"c", {1, 1}, bj::parse(R"({"dst":"Acme"})")}});
  const std::vector<float> q{1, 0};
  EXPECT_EQ(vs.query(q, 10).size(), 3u);  // loads the matrix
  vs.upsert({{"a", {0, 1}, nullptr}});
  EXPECT_EQ(vs.query(q, 1)[0].id, "c");
  vs.remove({"c"});
  EXPECT_EQ(ids_of(vs.query(q, 10)), (std::vector<std::string>{"a", "b"}));
  vs.upsert({{"a", {1, 0}, bj::parse(R"({"entity_name":"Acme"})")}, {"c", {1, 1}, bj::parse(R"({"dst":"Acme"})")}});
  vs.delete_entity_relations("Acme");
  EXPECT_EQ(ids_of(vs.query(q, 10)), (std::vector<std::string>{"a", "b"}));
  vs.delete_entity("Acme");
  EXPECT_EQ(ids_of(vs.query(q, 10)), (std::vector<std::string>{"b"}));

  // A row of another dimension is kept and readable, but never ranked.
  {
    auto conn = db.pool.get();
    const float three[3] = {1, 0, 0};
    conn->execute(
        "INSERT INTO rag_vectors (namespace, id, dimension, vector, metadata, created_at) "
        "VALUES ('ns', 'old', 3, ?1, '{}', 1)",
        db::Blob{std::span(reinterpret_cast<const unsigned char*>(three), sizeof three)});
  }
  vs.reload();
  EXPECT_EQ(ids_of(vs.query(q, 10)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(vs.get_by_id("old")->size(), 3u);
  EXPECT_EQ(vs.get_by_ids({"old", "b", "none"}).size(), 2u);

  vs.clear();
  EXPECT_TRUE(vs.query(q, 10).empty());
  EXPECT_TRUE(vs.is_empty());
}

TEST(RagVectors, TornBlobFailsSearch) {
  test::RagDb db;
  {
    auto conn = db.pool.get();
    const unsigned char ten[10] = {};
    conn->execute(
        "INSERT INTO rag_vectors (namespace, id, dimension, vector, metadata, created_at) "
        "VALUES ('ns', 'torn', 2, ?1, '{}', 1)",
        db::Blob{std::span(ten, sizeof ten)});
  }
  VectorStorage vs(db.pool, "ns", 2);
  expect_rag_error([&] { vs.query(std::vector<float>{1, 0}, 1); }, RagError::Kind::Storage,
                   "vector blob length 10 not multiple of 4");
}

}  // namespace
}  // namespace nolva::rag::store

namespace nolva::rag::store {
namespace {

// Large enough for the scan to be sliced over threads: the ranking must be the
// one a single pass gives (equal scores in load order).
TEST(RagVectors, SlicedScanRanksAsOnePass) {
  test::RagDb db;
  constexpr std::size_t kDim = 768;
  VectorStorage vs(db.pool, "ns", kDim);
  std::vector<VectorRecord> rows;
  for (std::size_t i = 0; i < 6'000; ++i) {
    std::vector<float> v(kDim, 0.0f);
    v[i % kDim] = 1.0f;
    v[(i + 1) % kDim] = static_cast<float>((i / kDim) % 2);
    rows.push_back({"r" + std::to_string(i), std::move(v), nullptr});
  }
  vs.upsert(rows);
  std::vector<float> q(kDim, 0.0f);
  q[5] = 1.0f;
  auto hits = vs.query(q, 4);
  // Rows 5 + 768k with k even are the query itself and score 1; in load order.
  std::vector<std::string> expect;
  for (std::size_t i = 5; expect.size() < 4; i += kDim) {
    if ((i / kDim) % 2 == 0) expect.push_back("r" + std::to_string(i));
  }
  EXPECT_EQ(ids_of(hits), expect);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
}

}  // namespace
}  // namespace nolva::rag::store
