#include "db/standalone_db.hpp"

#include <sqlite3.h>

namespace nolva::db {

StandaloneDb StandaloneDb::open_with_schema(const std::string& path, std::string_view schema) {
  refuse_empty_database_file(path);
  PoolOptions o;
  o.path = path;
  o.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  o.max_size = 4;
  o.min_idle = 1;
  o.on_acquire = [](Connection& c) {
    c.exec(
        "PRAGMA journal_mode = WAL;"
        "PRAGMA synchronous = NORMAL;"
        "PRAGMA busy_timeout = 15000;"
        "PRAGMA temp_store = MEMORY;"
        "PRAGMA wal_autocheckpoint = 1000;");
  };
  StandaloneDb db(ConnectionPool::build(std::move(o), kWait));
  auto conn = db.pool_->get(kWait);
  conn->exec(schema);
  return db;
}

StandaloneDb StandaloneDb::open_versioned(const std::string& path, std::string_view schema,
                                          int64_t version) {
  auto db = open_with_schema(path, schema);
  auto conn = db.get();
  int64_t current = 0;
  try {
    current = conn->query_scalar<int64_t>("PRAGMA user_version").value_or(0);
  } catch (const DbError&) {
  }
  if (current < version) {
    try {
      // PRAGMA takes no bound parameters; `version` is an integer, not text.
      conn->exec("PRAGMA user_version = " + std::to_string(version));
    } catch (const DbError&) {
    }
  }
  return db;
}

PooledConnection StandaloneDb::get() const {
  try {
    return pool_->get(kWait);
  } catch (const PoolTimeoutError&) {
    throw DbError(std::string(kExhausted));
  }
}

}  // namespace nolva::db
