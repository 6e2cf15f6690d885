#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/pool.hpp"
#include "dispatch/queue_store.hpp"
#include "dispatch/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::dispatch::testing {

// An account's queue and business databases in a private folder.
struct DispatchDbs {
  nolva::testing::TempDir dir;
  std::string queue_path = (dir / "queue.db").string();
  db::DbPool queue = db::DbPool::open(queue_path, db::PoolScope::Queue);
  db::DbPool business = db::DbPool::open((dir / "nolvaai.db").string(), db::PoolScope::Business);

  // A second pool over the same file, as a restarted process would open it.
  db::DbPool reopen_queue() const { return db::DbPool::open(queue_path, db::PoolScope::Queue); }
};

inline DispatchTask task_of(std::string type,
                            DispatchSource source = DispatchSource::Websocket) {
  return make_task(std::move(type), DispatchCategory::Message, source);
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return runtime::testing::run(runtime::global().executor(), std::move(aw));
}

}  // namespace nolva::dispatch::testing
