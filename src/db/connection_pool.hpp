#pragma once

// A generic pool of SQLite connections over one file: bounded size, a minimum
// of idle connections, a bounded wait for a free connection, idle and lifetime
// expiry, a "SELECT 1;" check on hand-out and a hook run once on every new
// connection. DbPool (the account databases) and StandaloneDb (component
// databases) are two configurations of it.
//
// Thread-safety: every member may be called from any thread. get() blocks its
// thread for up to the given wait; run it on the blocking pool.
// Expiry is applied when connections are taken and returned rather than by a
// timer thread, so an idle pool costs nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::db {

struct PoolOptions {
  std::string path;  // a file path or an SQLite URI
  int open_flags = 0;
  std::size_t max_size = 8;
  std::size_t min_idle = 2;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // False for shared in-memory databases, which vanish with their last connection.
  bool expire_connections = true;
  // Runs once on each newly opened connection before it is ever handed out; a
  // throw discards the connection and counts as a connection error.
  std::function<void(Connection&)> on_acquire;
};

// The pool gave no connection within the wait. what() is the pool's own text:
// "timed out waiting for connection", with ": " and the last connection error
// when there was one.
class PoolTimeoutError : public DbError {
 public:
  PoolTimeoutError(const std::string& message, std::size_t size, std::size_t idle)
      : DbError(ErrorKind::Timeout, message), size_(size), idle_(idle) {}
  std::size_t size() const { return size_; }
  std::size_t idle() const { return idle_; }

 private:
  std::size_t size_;
  std::size_t idle_;
};

class ConnectionPool;

// A connection on loan; it goes back to its pool when this object is dropped.
// An open transaction left on it is rolled back on return.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point born)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& conn() const { return *conn_; }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point born_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Builds the pool and waits (at most `wait`) until min_idle connections are
  // open. Throws PoolTimeoutError when they cannot be opened in time.
  static std::shared_ptr<ConnectionPool> build(PoolOptions options, std::chrono::milliseconds wait);

  explicit ConnectionPool(PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits at most `wait` for a free connection. Throws PoolTimeoutError.
  PooledConnection get(std::chrono::milliseconds wait);

  std::size_t size() const;  // open connections, lent and idle
  std::size_t idle() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point last_used;
  };

  std::unique_ptr<Connection> open_one();  // runs on_acquire; throws
  void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born);
  // Tops idle connections up to min_idle; failures are logged and left for later.
  void refill();
  std::string timeout_text() const;  // needs mu_

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;  // most recently used last
  std::size_t size_ = 0;    // open + being opened
  std::string last_error_;
};

// The number of physical processor cores (distinct core/package pairs), or the
// hardware thread count when the topology cannot be read.
std::size_t physical_cores();

}  // namespace nolva::db
