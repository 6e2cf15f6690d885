#pragma once

// A small pooled database for components that keep a file of their own outside
// the account bundle: at most 4 connections (1 kept idle), a 30 s wait, the
// same WAL/NORMAL/busy_timeout PRAGMAs as the account pools (foreign keys are
// left to the component's schema), and a schema applied at open.
//
// Copies share one pool. All calls block; run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection_pool.hpp"

namespace nolva::db {

class StandaloneDb {
 public:
  static constexpr std::chrono::seconds kWait{30};
  static constexpr std::string_view kExhausted = "nolva-db pool exhausted";

  // Builds the pool and runs `schema` once as a batch. Throws DbError.
  static StandaloneDb open_with_schema(const std::string& path, std::string_view schema);
  // As open_with_schema, then raises user_version to `version` when it is lower;
  // a higher stored version stays.
  static StandaloneDb open_versioned(const std::string& path, std::string_view schema,
                                     int64_t version);

  // Throws DbError("nolva-db pool exhausted") after 30 s without a free connection.
  PooledConnection get() const;

 private:
  explicit StandaloneDb(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace nolva::db
