#pragma once

// A thin wrapper of our own over the SQLite C API: one connection, prepared
// statements with typed bind and column helpers, and RAII transactions.
//
// Every value reaches SQL through a bound parameter; nothing here builds SQL
// text from input. All calls are synchronous and may block (on the file, on
// busy_timeout): callers on the async runtime run them on the blocking pool
// (`co_await runtime::blocking(...)`), never on an io_context thread.
//
// Thread-safety: a Connection and its Statements belong to one thread at a time
// (connections are opened without SQLite's per-connection mutex).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nolva::db {

// A failure of SQLite or of the pool (the Database kind; the pool's wait the Timeout
// kind). what() is SQLite's own message (or the pool's text), so boundaries can wrap
// it with AppError::database(e.what()).
class DbError : public Error {
 public:
  explicit DbError(const std::string& message, int code = 1)
      : Error(kind_of_code(code), message), code_(code) {}
  // SQLite's extended result code, or 1 (SQLITE_ERROR) for our own failures.
  int code() const { return code_; }
  // A UNIQUE or PRIMARY KEY constraint refused the write.
  bool is_unique_violation() const;
  bool is_constraint_violation() const;

 protected:
  // A constraint refusing the write (primary result code SQLITE_CONSTRAINT, 19) is a
  // conflict; every other failure the database kind.
  static ErrorKind kind_of_code(int code) {
    return (code & 0xff) == 19 ? ErrorKind::Conflict : ErrorKind::Database;
  }
  DbError(ErrorKind kind, const std::string& message) : Error(kind, message), code_(1) {}

 private:
  int code_;
};

// Throws DbError (SQLITE_NOTADB) when `path` names an existing file of zero bytes
// without a write-ahead log beside it. SQLite would take such a file for a new, empty
// database; here it is a damaged one (truncated by a crash or a full disk), and laying
// a fresh schema over it would hide the loss. Memory and URI names pass.
void refuse_empty_database_file(const std::string& path);

// Bytes for a BLOB parameter.
struct Blob {
  std::span<const unsigned char> bytes;
};

class Statement;

class Connection {
 public:
  // Opens `path` with SQLite open flags. Throws DbError.
  static Connection open(const std::string& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements without parameters (schema texts, PRAGMAs,
  // BEGIN/COMMIT). The first failing statement ends the batch and throws.
  void exec(std::string_view sql);

  Statement prepare(std::string_view sql);
  // As prepare, but the compiled statement is kept on this connection and
  // reused by the next call with the same text (it is reset and its bindings
  // cleared when the Statement is dropped). For fixed SQL on hot paths.
  Statement prepare_cached(std::string_view sql);

  // Prepares, binds `args` to ?1.. in order, runs to completion; returns the
  // number of rows changed.
  template <class... A>
  int64_t execute(std::string_view sql, const A&... args);

  // The first column of the first row, or nothing when no row came back.
  template <class T, class... A>
  std::optional<T> query_scalar(std::string_view sql, const A&... args);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  // Throws DbError with the connection's current message for `rc`.
  [[noreturn]] void raise(int rc) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(sqlite3_stmt* stmt);  // a cached statement, done with
  void clear_cache();

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> cache_;  // most recently returned last
};

class Statement {
 public:
  Statement(Connection& conn, sqlite3_stmt* stmt, bool cached = false)
      : conn_(&conn), stmt_(stmt), cached_(cached) {}
  ~Statement();
  Statement(Statement&& o) noexcept
      : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes start at 1.
  void bind(int i, std::nullopt_t);
  void bind(int i, int64_t v);
  void bind(int i, int v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, unsigned v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, bool v) { bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  void bind(int i, double v);
  void bind(int i, std::string_view v);
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  void bind(int i, Blob v);
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v) {
      bind(i, *v);
    } else {
      bind(i, std::nullopt);
    }
  }

  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int64_t run();
  void reset();

  bool is_null(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<unsigned char> column_blob(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  int column_count() const;

  // Typed access used by query_scalar and row readers.
  template <class T>
  T get(int col) const;

 private:
  friend class Connection;
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

template <>
inline int64_t Statement::get<int64_t>(int col) const {
  return column_int64(col);
}
template <>
inline double Statement::get<double>(int col) const {
  return column_double(col);
}
template <>
inline bool Statement::get<bool>(int col) const {
  return column_int64(col) != 0;
}
template <>
inline std::string Statement::get<std::string>(int col) const {
  return column_text(col);
}
template <>
inline std::optional<int64_t> Statement::get<std::optional<int64_t>>(int col) const {
  return column_opt_int64(col);
}
template <>
inline std::optional<std::string> Statement::get<std::optional<std::string>>(int col) const {
  return column_opt_text(col);
}

template <class... A>
int64_t Connection::execute(std::string_view sql, const A&... args) {
  auto st = prepare_cached(sql);
  st.bind_all(args...);
  return st.run();
}

template <class T, class... A>
std::optional<T> Connection::query_scalar(std::string_view sql, const A&... args) {
  auto st = prepare_cached(sql);
  st.bind_all(args...);
  if (!st.step()) return std::nullopt;
  return st.get<T>(0);
}

// A guarded update: the write succeeds only when its WHERE clause still holds,
// so the affected-row count is the outcome ("did my compare-and-set win?").
template <class... A>
bool guarded_update(Connection& conn, std::string_view sql, const A&... args) {
  return conn.execute(sql, args...) > 0;
}

enum class TxMode { Deferred, Immediate };

// A transaction that rolls back unless commit() is reached, so an exception
// between BEGIN and COMMIT leaves the file as it was. Immediate (the default)
// takes the write lock at BEGIN, which keeps read-modify-write sequences from
// failing with SQLITE_BUSY on the lock upgrade.
class Transaction {
 public:
  explicit Transaction(Connection& conn, TxMode mode = TxMode::Immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// Runs `insert(id)` with ids from `make_id`, drawing a fresh id when the insert
// fails on a unique-key conflict. Short ids (generate_id has 65,536 values per
// prefix and day) collide in practice; a retry is cheaper than a failed write.
// Returns the id that was stored; rethrows after `attempts` conflicts.
template <class MakeId, class Insert>
std::string insert_with_fresh_id(MakeId&& make_id, Insert&& insert, int attempts = 16) {
  for (int i = 1;; ++i) {
    std::string id = make_id();
    try {
      insert(static_cast<const std::string&>(id));
      return id;
    } catch (const DbError& e) {
      if (!e.is_unique_violation() || i >= attempts) throw;
    }
  }
}

}  // namespace nolva::db
