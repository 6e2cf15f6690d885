#include "db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.hpp"

namespace nolva::db {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open((dir_ / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn_.exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, x REAL, b BLOB, s TEXT)");
  }
  testing::TempDir dir_;
  Connection conn_;
};

TEST_F(SqliteTest, BindsAndReadsEveryTypeWithNullAsNullopt) {
  const unsigned char bytes[] = {0, 1, 255};
  conn_.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", "a", int64_t{1} << 40, 0.5,
                Blob{bytes}, std::optional<std::string>{});
  auto st = conn_.prepare("SELECT id, n, x, b, s FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "a");
  EXPECT_EQ(st.column_int64(1), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(st.column_double(2), 0.5);
  EXPECT_EQ(st.column_blob(3), (std::vector<unsigned char>{0, 1, 255}));
  EXPECT_EQ(st.column_opt_text(4), std::nullopt);
  EXPECT_FALSE(st.step());
}

TEST_F(SqliteTest, InputTextStaysData) {
  const std::string hostile = "x'); DROP TABLE t; --";
  conn_.execute("INSERT INTO t (id) VALUES (?1)", hostile);
  EXPECT_EQ(conn_.query_scalar<std::string>("SELECT id FROM t"), hostile);
}

TEST_F(SqliteTest, ErrorsCarrySqliteTextAndUniqueCode) {
  conn_.execute("INSERT INTO t (id) VALUES ('a')");
  try {
    conn_.execute("INSERT INTO t (id) VALUES ('a')");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
    EXPECT_EQ(e.kind(), ErrorKind::Conflict);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.id"), std::string::npos);
  }
  try {
    conn_.prepare("SELEC nonsense");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
  }
}

TEST_F(SqliteTest, TransactionRollsBackOnException) {
  try {
    Transaction tx(conn_);
    conn_.execute("INSERT INTO t (id) VALUES ('a')");
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(conn_.query_scalar<int64_t>("SELECT COUNT(*) FROM t"), 0);

  {
    Transaction tx(conn_);
    conn_.execute("INSERT INTO t (id) VALUES ('b')");
    tx.commit();
  }
  EXPECT_EQ(conn_.query_scalar<int64_t>("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, GuardedUpdateSucceedsOnlyWhileItsConditionHolds) {
  conn_.execute("INSERT INTO t (id, n) VALUES ('a', 1)");
  const char* cas = "UPDATE t SET n = ?2 WHERE id = 'a' AND n = ?1";
  EXPECT_TRUE(guarded_update(conn_, cas, 1, 2));
  EXPECT_FALSE(guarded_update(conn_, cas, 1, 3));  // a stale expectation loses
  EXPECT_EQ(conn_.query_scalar<int64_t>("SELECT n FROM t"), 2);
}

TEST_F(SqliteTest, InsertWithFreshIdRetriesOnlyOnUniqueConflicts) {
  conn_.execute("INSERT INTO t (id) VALUES ('taken')");
  int calls = 0;
  const auto id = insert_with_fresh_id(
      [&] { return ++calls < 3 ? std::string("taken") : std::string("free"); },
      [&](const std::string& id) { conn_.execute("INSERT INTO t (id) VALUES (?1)", id); });
  EXPECT_EQ(id, "free");
  EXPECT_EQ(calls, 3);

  // Other failures are not retried.
  calls = 0;
  EXPECT_THROW(insert_with_fresh_id(
                   [&] {
                     ++calls;
                     return std::string("z");
                   },
                   [&](const std::string&) { conn_.exec("INSERT INTO nope"); }),
               DbError);
  EXPECT_EQ(calls, 1);
  // A conflict that never clears gives up.
  EXPECT_THROW(
      insert_with_fresh_id(
          [] { return std::string("taken"); },
          [&](const std::string& id) { conn_.execute("INSERT INTO t (id) VALUES (?1)", id); }, 4),
      DbError);
}

TEST_F(SqliteTest, CachedStatementsComeBackResetAndUnbound) {
  conn_.execute("INSERT INTO t (id, n) VALUES (?1, ?2)", "a", 1);
  conn_.execute("INSERT INTO t (id, n) VALUES (?1, ?2)", "b", 2);
  {
    auto st = conn_.prepare_cached("SELECT id FROM t WHERE n >= ?1 ORDER BY id");
    st.bind_all(1);
    ASSERT_TRUE(st.step());  // dropped mid-result
  }
  // The same text again: reset (starts from the first row), bindings cleared.
  auto st = conn_.prepare_cached("SELECT id FROM t WHERE n >= ?1 ORDER BY id");
  EXPECT_FALSE(st.step());  // ?1 is NULL now, so no row qualifies
  st.reset();
  st.bind_all(2);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "b");
  // A nested use of the same text gets a statement of its own.
  auto inner = conn_.prepare_cached("SELECT id FROM t WHERE n >= ?1 ORDER BY id");
  inner.bind_all(1);
  ASSERT_TRUE(inner.step());
  EXPECT_EQ(inner.column_text(0), "a");
}

TEST_F(SqliteTest, CachedStatementsSurviveSchemaChanges) {
  EXPECT_EQ(conn_.query_scalar<int64_t>("SELECT COUNT(*) FROM t"), 0);
  conn_.exec("DROP TABLE t; CREATE TABLE t (id TEXT); INSERT INTO t VALUES ('x');");
  EXPECT_EQ(conn_.query_scalar<int64_t>("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace nolva::db
