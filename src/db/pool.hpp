#pragma once

// The pools of an account's five SQLite databases.
//
// DbPool is a cheap-to-copy handle (copies share one ConnectionPool). Opening a
// pool applies the schema of its scope, idempotently, on every open. get()
// blocks for up to 15 s: callers on the async runtime run it, and whatever they
// do with the connection, on the blocking pool (`runtime::blocking`); debug builds
// abort when get() is called on an io thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"

namespace nolva::db {

enum class PoolScope : uint8_t { Business, Rag, Queue, SiteMap, Dataset };

// "Business", "Rag", … (the scope's text form in logs).
std::string_view scope_name(PoolScope s);
// "business", "rag", "queue", "site_map", "dataset" (the schema label).
std::string_view scope_label(PoolScope s);
// The schema text applied to a database of this scope.
std::string_view scope_schema(PoolScope s);

// clamp(2 × max(cores, 2), 8, 24).
std::size_t max_pool_size(std::size_t physical_cores);

class DbPool {
 public:
  static constexpr std::chrono::seconds kGetTimeout{15};

  // Opens the pool of one database file (or ":memory:", a private in-memory
  // database shared by this pool's connections) and brings it up to the
  // schema of `scope`. Throws DbError.
  static DbPool open(const std::string& path, PoolScope scope);

  // A free connection, waiting at most 15 s. Throws PoolTimeoutError with the
  // text "db pool: failed to get connection within 15s: <pool text> (size=N, idle=M)".
  PooledConnection get() const;

  PoolScope scope() const { return scope_; }
  std::size_t size() const { return pool_->size(); }
  std::size_t idle() const { return pool_->idle(); }
  std::size_t max_size() const { return pool_->options().max_size; }

  // Runs `schema` as one batch; when `set_version` is set, a user_version of 0
  // (or unreadable) becomes 1. Logs "DB schema applied (squashed mode)".
  static void apply_schema(Connection& conn, std::string_view label, std::string_view schema,
                           bool set_version);
  // Add the columns that files made by earlier schemas lack.
  static void ensure_business_additive_columns(Connection& conn);
  static void ensure_dataset_additive_columns(Connection& conn);
  static void ensure_queue_additive_columns(Connection& conn);
  static void ensure_rag_additive_columns(Connection& conn);

  // Runs the PRAGMA batch every account connection starts with.
  static void on_acquire(Connection& conn);

 private:
  DbPool(std::shared_ptr<ConnectionPool> pool, PoolScope scope)
      : pool_(std::move(pool)), scope_(scope) {}
  std::shared_ptr<ConnectionPool> pool_;
  PoolScope scope_;
};

// The five pools of one account, in this order.
struct DbBundle {
  DbPool business;
  DbPool rag;
  DbPool queue;
  DbPool site_map;
  DbPool dataset;

  // Refuses two equal paths (other than ":memory:") before opening anything,
  // then opens the five pools in order. Throws DbError.
  static DbBundle open(const std::string& business, const std::string& rag,
                       const std::string& queue, const std::string& site_map,
                       const std::string& dataset);
};

// Whether `table` has `column` (table names are fixed by the caller, never input).
bool has_column(Connection& conn, std::string_view table, std::string_view column);

}  // namespace nolva::db
