#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../vault/fixture.hpp"
#include "db/pool.hpp"
#include "rag/jobs/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"
#include "util/time.hpp"

namespace nolva::rag::jobs::testing {

// A real rag.db in a private folder and the job store over it.
struct JobsDb {
  nolva::testing::TempDir dir;
  std::string path = (dir / "rag.db").string();
  db::DbPool pool = db::DbPool::open(path, db::PoolScope::Rag);
  std::shared_ptr<JobStore> store = std::make_shared<JobStore>(pool);

  // A raw statement against the file, for setting up states and reading columns the
  // record leaves out.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto conn = pool.get();
    return conn->execute(sql, args...);
  }
  std::optional<int64_t> scalar(std::string_view sql, std::string_view id) {
    auto conn = pool.get();
    return conn->query_scalar<int64_t>(sql, id);
  }
};

inline IngestJob job_of(std::string id, int32_t priority = 0, int64_t created_at = 1000) {
  IngestJob j;
  j.id = std::move(id);
  j.source_type = "file";
  j.max_attempts = 3;
  j.priority = priority;
  j.created_at = created_at;
  return j;
}

inline IngestJob child_of(std::string id, std::string parent, TaskType type,
                          std::optional<std::string> payload_hash = std::nullopt,
                          IngestJobStatus status = IngestJobStatus::kQueued) {
  auto j = job_of(std::move(id));
  j.parent_job_id = std::move(parent);
  j.task_type = type;
  j.payload_hash = std::move(payload_hash);
  j.status = status;
  return j;
}

using vault::testing::error_text;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return runtime::testing::run(runtime::global().executor(), std::move(aw));
}

// Polls `cond` every 10 ms for at most `bound`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace nolva::rag::jobs::testing
