#include "rag/store/kv.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {
namespace {

namespace bj = boost::json;

TEST(RagKv, UpsertReadFilterAndNamespaces) {
  test::RagDb db;
  KvStorage kv(db.pool, "default");
  KvStorage other(db.pool, "__meta__");
  kv.upsert({{"a", bj::parse(R"({"id":"a","status":"PENDING"})")}, {"b", bj::parse("[1,2]")}});
  other.upsert({{"a", bj::parse("1")}});
  EXPECT_EQ(kv.get_by_id("a")->as_object().at("status"), "PENDING");
  EXPECT_FALSE(kv.get_by_id("zz").has_value());
  EXPECT_EQ(kv.get_by_ids({"a", "missing", "b"}).size(), 2u);
  EXPECT_EQ(kv.filter_keys({"a", "c", "d"}), (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(kv.count(), 2u);

  // A status that is not a string clears the column; the CAS then never matches.
  kv.upsert({{"a", bj::parse(R"({"status":3})")}});
  EXPECT_FALSE(kv.transition_if_status("a", "PENDING", "PROCESSING"));
  kv.upsert({{"a", bj::parse(R"({"id":"a","status":"PENDING"})")}});
  EXPECT_TRUE(kv.transition_if_status("a", "PENDING", "PROCESSING"));
  EXPECT_FALSE(kv.transition_if_status("a", "PENDING", "PROCESSING"));
  EXPECT_EQ(kv.get_by_id("a")->as_object().at("status"), "PROCESSING");

  kv.clear();
  EXPECT_TRUE(kv.is_empty());
  EXPECT_EQ(other.count(), 1u);
}

TEST(RagKv, UnparsableRowsAreLeftOut) {
  test::RagDb db;
  KvStorage kv(db.pool, "ns");
  kv.upsert({{"good", bj::parse(R"({"id":"good"})")}});
  {
    auto conn = db.pool.get();
    conn->execute(
        "INSERT INTO rag_kv (namespace, key, value, created_at, updated_at) VALUES ('ns', 'bad', "
        "'{not json', 1, 1)");
  }
  EXPECT_FALSE(kv.get_by_id("bad").has_value());
  EXPECT_EQ(kv.get_by_ids({"good", "bad"}).size(), 1u);
}

// The bound-parameter limit of SQLite is 32,766 here: one statement holding
// every id would fail. Batches of 500 read them all.
TEST(RagKv, LongIdListsRunInBatches) {
  test::RagDb db;
  KvStorage kv(db.pool, "ns");
  std::vector<std::pair<std::string, bj::value>> rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) {
    ids.push_back("k" + std::to_string(i));
    if (i % 2 == 0) rows.emplace_back(ids.back(), bj::value(i));
  }
  kv.upsert(rows);
  EXPECT_EQ(kv.get_by_ids(ids).size(), 20000u);
  std::set<std::string> keys(ids.begin(), ids.end());
  EXPECT_EQ(kv.filter_keys(keys).size(), 20000u);
}

TEST(RagKv, FailedUpsertWritesNothing) {
  test::RagDb db;
  KvStorage kv(db.pool, "ns");
  {
    auto conn = db.pool.get();
    conn->exec(
        "CREATE TRIGGER refuse_c BEFORE INSERT ON rag_kv WHEN NEW.key = 'c' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(kv.upsert({{"a", 1}, {"b", 2}, {"c", 3}}), RagError);
  EXPECT_EQ(kv.count(), 0u);
}

}  // namespace
}  // namespace nolva::rag::store
