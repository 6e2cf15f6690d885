#pragma once

// A business database in a private temporary directory, with small helpers
// for the rows the stores under test refer to.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::db::testing_support {

class BusinessDbTest : public ::testing::Test {
 protected:
  BusinessDbTest() : pool_(DbPool::open((dir_ / "nolvaai.db").string(), PoolScope::Business)) {}

  // A bare conversation row, optionally in a project.
  void conversation(const std::string& id, const std::optional<std::string>& project_id = {},
                    const std::string& identity = "me") {
    pool_.get()->execute(
        "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
        "identity_id, project_id, created_at, updated_at) VALUES (?1, 'ai_chat', 1, '{}', ?2, ?3, "
        "1, 1)",
        id, identity, project_id);
  }
  template <class... A>
  int64_t scalar(const std::string& sql, const A&... args) {
    return pool_.get()->query_scalar<int64_t>(sql, args...).value_or(-1);
  }
  template <class... A>
  std::optional<std::string> text(const std::string& sql, const A&... args) {
    return pool_.get()
        ->query_scalar<std::optional<std::string>>(sql, args...)
        .value_or(std::nullopt);
  }
  template <class... A>
  int64_t exec(const std::string& sql, const A&... args) {
    return pool_.get()->execute(sql, args...);
  }

  testing::TempDir dir_;
  DbPool pool_;
};

}  // namespace nolva::db::testing_support
