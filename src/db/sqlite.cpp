#include "db/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace nolva::db {

bool DbError::is_unique_violation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DbError::is_constraint_violation() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }

void refuse_empty_database_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return;
  throw DbError("database file " + path + " is empty (0 bytes); it is not opened as a new database",
                SQLITE_NOTADB);
}

Connection Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw DbError(msg, code);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

namespace {
constexpr std::size_t kStatementCacheSize = 64;
}

Connection::~Connection() {
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Connection::clear_cache() {
  for (auto* st : cache_) sqlite3_finalize(st);
  cache_.clear();
}

Statement Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (std::string_view(sqlite3_sql(*it)) == sql) {
      sqlite3_stmt* st = *it;
      cache_.erase(std::next(it).base());
      return Statement(*this, st, true);
    }
  }
  auto st = prepare(sql);
  st.cached_ = true;
  return st;
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (cache_.size() >= kStatementCacheSize) {
    sqlite3_finalize(cache_.front());
    cache_.erase(cache_.begin());
  }
  cache_.push_back(stmt);
}

void Connection::raise(int rc) const {
  (void)rc;
  throw DbError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated string; the batch may be a view.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(msg, sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) raise(rc);
  if (!st) throw DbError("empty statement");
  return Statement(*this, st);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {
void check_bind(Connection& c, int rc) {
  if (rc != SQLITE_OK) c.raise(rc);
}
}  // namespace

void Statement::bind(int i, std::nullopt_t) { check_bind(*conn_, sqlite3_bind_null(stmt_, i)); }
void Statement::bind(int i, int64_t v) { check_bind(*conn_, sqlite3_bind_int64(stmt_, i, v)); }
void Statement::bind(int i, double v) { check_bind(*conn_, sqlite3_bind_double(stmt_, i, v)); }
void Statement::bind(int i, std::string_view v) {
  check_bind(*conn_,
             sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int i, Blob v) {
  check_bind(*conn_,
             sqlite3_bind_blob64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->raise(rc);
}

int64_t Statement::run() {
  while (step()) {
  }
  return conn_->changes();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::vector<unsigned char> Statement::column_blob(int col) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}
std::optional<int64_t> Statement::column_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}
std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Transaction::Transaction(Connection& conn, TxMode mode) : conn_(conn) {
  conn_.exec(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!done_ && conn_.in_transaction()) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
      // A failed rollback leaves SQLite to roll back when the connection closes.
    }
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace nolva::db
