#pragma once

// A real rag database in a private directory, with the account's rag schema.

#include "db/pool.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::rag::store::test {

struct RagDb {
  testing::TempDir dir;
  db::DbPool pool = db::DbPool::open((dir / "rag.db").string(), db::PoolScope::Rag);
};

}  // namespace nolva::rag::store::test
