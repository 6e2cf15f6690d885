#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sqlite3.h>

#include <future>
#include <regex>
#include <thread>

#include "log/logging.hpp"
#include "db/account.hpp"
#include "db/id.hpp"
#include "db/standalone_db.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::db {
namespace {

using namespace std::chrono_literals;

int64_t count_objects(Connection& c, const char* type) {
  // Explicit objects only: automatic indexes of UNIQUE/PRIMARY KEY have no SQL.
  return c
      .query_scalar<int64_t>(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND sql IS NOT NULL", type)
      .value_or(-1);
}

Connection raw_open(const std::string& path) {
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

TEST(PoolSize, FollowsPhysicalCoresWithinEightAndTwentyFour) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 8},  {2, 8},   {4, 8},
                                                       {6, 12}, {12, 24}, {16, 24}};
  for (auto [cores, size] : cases) EXPECT_EQ(max_pool_size(cores), size) << cores;
}

TEST(GenerateId, IsPrefixUnderscoreLocalDateAndFourHex) {
  const auto id = generate_id("prj");
  EXPECT_EQ(id.size(), 14u);
  EXPECT_TRUE(std::regex_match(id, std::regex("^prj_[0-9]{6}[0-9a-f]{4}$"))) << id;
}

struct Expected {
  PoolScope scope;
  const char* file;
  int64_t tables;  // ordinary tables, FTS shadow tables included
  int64_t indexes;
  int64_t triggers;
  int64_t user_version;
};

// kb_fts brings 5 shadow tables (its own content), site_notes_fts 4.
constexpr Expected kExpected[] = {
    {PoolScope::Business, "nolvaai.db", 34 + 1, 74, 0, 1},  // + sqlite_sequence
    {PoolScope::Rag, "rag.db", 15 + 1 + 5, 25, 0, 0 + 1},
    {PoolScope::Queue, "queue.db", 10 + 1, 27, 0, 1},
    {PoolScope::SiteMap, "site_map.db", 7 + 1 + 4 + 1, 13, 3, 1},
    {PoolScope::Dataset, "dataset.db", 11, 13, 0, 0},
};

class AccountTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path(const char* f) const { return (dir_ / f).string(); }
};

TEST_F(AccountTest, OpeningCreatesTheFiveDatabasesWithTheirSchemas) {
  auto bundle = open_account_databases(dir_.path().string());
  for (const auto& e : kExpected) {
    auto c = raw_open(path(e.file));
    SCOPED_TRACE(e.file);
    EXPECT_EQ(count_objects(c, "table"), e.tables);
    EXPECT_EQ(count_objects(c, "index"), e.indexes);
    EXPECT_EQ(count_objects(c, "trigger"), e.triggers);
    EXPECT_EQ(c.query_scalar<int64_t>("PRAGMA user_version"), e.user_version);
    EXPECT_EQ(c.query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  }
  EXPECT_EQ(bundle.business.scope(), PoolScope::Business);
  EXPECT_EQ(bundle.dataset.scope(), PoolScope::Dataset);
}

TEST_F(AccountTest, PooledConnectionsCarryTheirPragmas) {
  auto pool = DbPool::open(path("nolvaai.db"), PoolScope::Business);
  auto c = pool.get();
  EXPECT_EQ(c->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(c->query_scalar<int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(c->query_scalar<int64_t>("PRAGMA busy_timeout"), 15000);
  EXPECT_EQ(c->query_scalar<int64_t>("PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(c->query_scalar<int64_t>("PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(c->query_scalar<int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pool.max_size(), max_pool_size(physical_cores()));
}

TEST_F(AccountTest, ReopeningKeepsRowsAndSchema) {
  std::string before;
  {
    auto b = open_account_databases(dir_.path().string());
    auto c = b.business.get();
    c->execute("INSERT INTO config (key, value) VALUES ('k', 'v')");
    before =
        c->query_scalar<std::string>("SELECT group_concat(sql, ';') FROM sqlite_master").value();
  }
  auto b = open_account_databases(dir_.path().string());
  auto c = b.business.get();
  EXPECT_EQ(c->query_scalar<std::string>("SELECT value FROM config WHERE key = 'k'"), "v");
  EXPECT_EQ(c->query_scalar<std::string>("SELECT group_concat(sql, ';') FROM sqlite_master"),
            before);
}

TEST_F(AccountTest, PositiveUserVersionIsKept) {
  {
    auto c = raw_open(path("queue.db"));
    c.exec("PRAGMA user_version = 7");
  }
  auto pool = DbPool::open(path("queue.db"), PoolScope::Queue);
  EXPECT_EQ(pool.get()->query_scalar<int64_t>("PRAGMA user_version"), 7);
}

TEST_F(AccountTest, OlderFilesGainTheirAdditiveColumns) {
  {
    auto c = raw_open(path("nolvaai.db"));
    c.exec(
        "CREATE TABLE agent_call_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "created_at_ms INTEGER NOT NULL, kind TEXT NOT NULL, caller_kind TEXT NOT NULL DEFAULT "
        "'unknown', duration_ms INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT "
        "'completed', agent_id TEXT, dispatch_id TEXT, origin_conversation_id TEXT, error TEXT, "
        "model TEXT, role TEXT, stream INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT "
        "NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, sum_tokens INTEGER NOT NULL "
        "DEFAULT 0, tool_name TEXT, sub_op TEXT, error_kind TEXT, input_size INTEGER NOT NULL "
        "DEFAULT 0, output_size INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO agent_call_log (created_at_ms, kind) VALUES (1, 'llm');");
    auto d = raw_open(path("dataset.db"));
    d.exec(
        "CREATE TABLE datasets (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "identity_fields_json TEXT NOT NULL DEFAULT '[]', display_name TEXT, folder TEXT, "
        "row_count INTEGER NOT NULL DEFAULT 0, created_at_ms INTEGER NOT NULL, updated_at_ms "
        "INTEGER NOT NULL);"
        "CREATE TABLE dataset_fields (id TEXT PRIMARY KEY, dataset_id TEXT NOT NULL, key TEXT "
        "NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'text');"
        "INSERT INTO datasets VALUES ('d', 'n', '[]', NULL, NULL, 0, 1, 1);"
        "INSERT INTO dataset_fields (id, dataset_id, key, name) VALUES ('f', 'd', 'k', 'k');");
  }
  const auto added_lines = [](const logging::LogCapture& cap) {
    const auto records = cap.records();
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.target == "db::pool" && r.message.starts_with("business: added column");
    });
  };
  std::optional<DbPool> first;
  {
    logging::LogCapture cap;
    first = DbPool::open(path("nolvaai.db"), PoolScope::Business);
    EXPECT_EQ(added_lines(cap), 1);
  }
  first.reset();
  logging::LogCapture cap;
  auto b = DbPool::open(path("nolvaai.db"), PoolScope::Business);
  EXPECT_EQ(added_lines(cap), 0);  // a second open adds nothing
  EXPECT_TRUE(cap.contains("DB schema applied (squashed mode)", "db::pool"));
  auto d = DbPool::open(path("dataset.db"), PoolScope::Dataset);
  auto bc = b.get();
  EXPECT_TRUE(has_column(*bc, "agent_call_log", "via"));
  EXPECT_EQ(bc->query_scalar<bool>("SELECT via IS NULL FROM agent_call_log"), true);
  auto dc = d.get();
  for (const char* col : {"description", "hidden", "statistic", "required", "unique_value",
                          "default_json", "is_computed", "has_error"}) {
    EXPECT_TRUE(has_column(*dc, "dataset_fields", col)) << col;
  }
  EXPECT_EQ(dc->query_scalar<int64_t>("SELECT hidden FROM dataset_fields WHERE id = 'f'"), 0);
}

TEST_F(AccountTest, SharedPathIsRefusedBeforeAnyFileIsCreated) {
  try {
    DbBundle::open(path("a.db"), path("b.db"), path("same.db"), path("c.db"), path("same.db"));
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()),
              "五池路径禁共享: queue 与 dataset 都指向 '" + path("same.db") + "'");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.db"));
}

TEST_F(AccountTest, ZeroByteFileIsAnErrorNotAFreshDatabase) {
  { std::ofstream touch(path("nolvaai.db")); }
  try {
    DbPool::open(path("nolvaai.db"), PoolScope::Business);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find(path("nolvaai.db")), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos) << e.what();
  }
  // Nothing was laid over it.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "nolvaai.db"), 0u);
  EXPECT_THROW(open_account_databases(dir_.path().string()), DbError);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "nolvaai.db"), 0u);
}

TEST_F(AccountTest, FailureNamesAllFivePathsAndTheCause) {
  {
    // An older table that lacks a column an index needs makes the schema fail.
    auto c = raw_open(path("nolvaai.db"));
    c.exec("CREATE TABLE sub_agents (id TEXT PRIMARY KEY)");
  }
  const auto dir = dir_.path().string();
  try {
    open_account_databases(dir);
    FAIL();
  } catch (const DbError& e) {
    const std::string text = e.what();
    EXPECT_EQ(
        text.rfind("Failed to initialize databases (business='" + dir + "/nolvaai.db', rag='" +
                       dir + "/rag.db', queue='" + dir + "/queue.db', site_map='" + dir +
                       "/site_map.db', dataset='" + dir + "/dataset.db'): ",
                   0),
        0u)
        << text;
    EXPECT_NE(text.find("identity_id"), std::string::npos) << text;
  }
}

TEST_F(AccountTest, FailedIndexReconcileStillReturnsTheBundle) {
  std::size_t seen_scope = 99;
  auto b = open_account_databases(dir_.path().string(), [&](const DbPool& p) -> std::size_t {
    seen_scope = static_cast<std::size_t>(p.scope());
    throw std::runtime_error("drift check failed");
  });
  EXPECT_EQ(seen_scope, static_cast<std::size_t>(PoolScope::Dataset));
  EXPECT_NO_THROW(b.business.get());
}

TEST(MemoryPools, EachOpenIsItsOwnDatabaseSharedByItsConnections) {
  auto b = DbBundle::open(":memory:", ":memory:", ":memory:", ":memory:", ":memory:");
  auto a = DbPool::open(":memory:", PoolScope::Queue);
  auto c = DbPool::open(":memory:", PoolScope::Queue);
  {
    auto x = a.get();
    auto y = a.get();  // a second connection of the same pool
    x->execute(
        "INSERT INTO dispatch_events (dispatch_id, trace_id, ts_ms, state) "
        "VALUES ('d', 't', 1, 's')");
    EXPECT_EQ(y->query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events"), 1);
  }
  EXPECT_EQ(c.get()->query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events"), 0);
  EXPECT_EQ(b.queue.get()->query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events"), 0);
  EXPECT_EQ(b.business.get()->query_scalar<int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE name = 'dispatch_events'"),
            0);
}

TEST(Pool, WaitsForAReturnedConnection) {
  testing::TempDir dir;
  auto pool = DbPool::open((dir / "q.db").string(), PoolScope::Queue);
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < pool.max_size(); ++i) held.push_back(pool.get());
  EXPECT_EQ(pool.idle(), 0u);

  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool.get();
    return c->query_scalar<int64_t>("SELECT 41 + 1").value_or(0);
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  held.pop_back();  // returning one wakes the waiter
  EXPECT_EQ(waiter.get(), 42);
  EXPECT_EQ(pool.size(), pool.max_size());
}

TEST(Pool, ExhaustedPoolTimesOutWithSizeAndIdleCounts) {
  testing::TempDir dir;
  auto pool = DbPool::open((dir / "q.db").string(), PoolScope::Queue);
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < pool.max_size(); ++i) held.push_back(pool.get());
  try {
    pool.get();
    FAIL();
  } catch (const PoolTimeoutError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_EQ(std::string(e.what()),
              "db pool: failed to get connection within 15s: timed out waiting for connection "
              "(size=" +
                  std::to_string(pool.max_size()) + ", idle=0)");
  }
  // The held connections keep working.
  EXPECT_EQ(held.front()->query_scalar<int64_t>("SELECT 1"), 1);
}

TEST(Pool, LeftOpenTransactionIsRolledBackOnReturn) {
  testing::TempDir dir;
  auto pool = DbPool::open((dir / "q.db").string(), PoolScope::Queue);
  {
    auto c = pool.get();
    c->exec("BEGIN IMMEDIATE");
    c->execute(
        "INSERT INTO dispatch_events (dispatch_id, trace_id, ts_ms, state) "
        "VALUES ('d', 't', 1, 's')");
  }
  // A leaked write lock would make this writer wait for busy_timeout.
  auto c = pool.get();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dispatch_events"), 0);
  c->execute(
      "INSERT INTO dispatch_events (dispatch_id, trace_id, ts_ms, state) "
      "VALUES ('d', 't', 1, 's')");
}

TEST(ConnectionPoolTest, BrokenConnectionsAreNotHandedOut) {
  testing::TempDir dir;
  PoolOptions o;
  o.path = (dir / "x.db").string();
  o.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  o.max_size = 2;
  o.min_idle = 1;
  int opened = 0;
  o.on_acquire = [&](Connection&) {
    if (++opened == 2) throw DbError("customizer refused");
  };
  auto pool = ConnectionPool::build(o, 5s);
  auto a = pool->get(5s);
  // The second connection fails its hook once; the pool records it and retries.
  auto b = pool->get(5s);
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(pool->size(), 2u);
}

TEST(ConnectionPoolTest, ExpiredConnectionsAreReplacedAndIdleOnesTrimmedToTheMinimum) {
  testing::TempDir dir;
  PoolOptions o;
  o.path = (dir / "x.db").string();
  o.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  o.max_size = 4;
  o.min_idle = 1;
  o.max_lifetime = 50ms;
  o.idle_timeout = 1h;
  std::atomic<int> opened = 0;
  o.on_acquire = [&](Connection&) { ++opened; };
  auto pool = ConnectionPool::build(o, 5s);
  EXPECT_EQ(opened, 1);
  {
    auto a = pool->get(5s);
    std::this_thread::sleep_for(60ms);  // a lower bound on elapsed time, not a speed guess
  }
  // The returned connection outlived its lifetime: closed, and one opened in its place.
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);

  o.max_lifetime = 1h;
  o.idle_timeout = 1ms;
  auto trimmed = ConnectionPool::build(o, 5s);
  {
    auto a = trimmed->get(5s);
    auto b = trimmed->get(5s);
  }
  EXPECT_EQ(trimmed->idle(), 2u);
  std::this_thread::sleep_for(5ms);
  auto c = trimmed->get(5s);  // idle past the timeout beyond the minimum are closed first
  EXPECT_EQ(trimmed->size(), 1u);
}

TEST(ConnectionPoolTest, BuildTimesOutWithTheLastConnectionError) {
  PoolOptions o;
  o.path = "/nonexistent-dir/x.db";
  o.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  try {
    ConnectionPool::build(o, 200ms);
    FAIL();
  } catch (const PoolTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "timed out waiting for connection: unable to open database file");
  }
}

TEST(StandaloneDbTest, VersionRisesButNeverFalls) {
  testing::TempDir dir;
  const auto file = (dir / "erp.db").string();
  const char* schema = "CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, body TEXT);";
  {
    auto db = StandaloneDb::open_versioned(file, schema, 1);
    EXPECT_EQ(db.get()->query_scalar<int64_t>("PRAGMA user_version"), 1);
    db.get()->exec("PRAGMA user_version = 5");
  }
  auto db = StandaloneDb::open_versioned(file, schema, 2);
  EXPECT_EQ(db.get()->query_scalar<int64_t>("PRAGMA user_version"), 5);
  EXPECT_EQ(db.get()->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
}

TEST(StandaloneDbTest, SchemaErrorFailsTheOpen) {
  testing::TempDir dir;
  EXPECT_THROW(StandaloneDb::open_with_schema((dir / "e.db").string(), "CREATE TABLE ("), DbError);
}

TEST(StandaloneDbTest, FifthTakerWaitsForOneOfFour) {
  testing::TempDir dir;
  auto db = StandaloneDb::open_with_schema((dir / "e.db").string(), "");
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(db.get());
  auto fifth =
      std::async(std::launch::async, [&] { return db.get()->query_scalar<int64_t>("SELECT 5"); });
  EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);
  held.clear();
  EXPECT_EQ(fifth.get(), 5);
}

}  // namespace
}  // namespace nolva::db
