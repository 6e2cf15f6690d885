#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "business_fixture.hpp"
#include "db/memories.hpp"
#include "db/store_error.hpp"
#include "db/timestamps.hpp"
#include "util/time.hpp"

namespace nolva::db::memories {
namespace {

namespace json = boost::json;

class ConsolidationTest : public testing_support::BusinessDbTest {
 protected:
  ConsolidationTest() : store_(pool_) {}
  std::optional<std::string> lock_column(const std::string& column) {
    return text("SELECT " + column + " FROM memory_consolidation_lock WHERE identity_id = 'me'");
  }
  MemoryStore store_;
};

TEST_F(ConsolidationTest, OneHolderUntilTheLockExpires) {
  EXPECT_TRUE(store_.try_acquire_lock("me", "dream", 600));
  EXPECT_FALSE(store_.try_acquire_lock("me", "dream", 600));
  EXPECT_TRUE(store_.try_acquire_lock("other", "dream", 600));
  const auto now_secs = util::now_ms() / 1000;
  const auto last = store_.read_last_consolidated_at("me");
  ASSERT_TRUE(last);
  EXPECT_NEAR(*last, now_secs, 5);
  exec(
      "UPDATE memory_consolidation_lock SET locked_at = '2020-01-01T00:00:00+00:00', "
      "expires_at = '2020-01-01T00:10:00+00:00' WHERE identity_id = 'me'");
  EXPECT_TRUE(store_.try_acquire_lock("me", "dream", 600));
  EXPECT_NEAR(*store_.read_last_consolidated_at("me"), now_secs, 5);
  store_.release_lock("me");
  EXPECT_FALSE(store_.read_last_consolidated_at("me"));
}

TEST_F(ConsolidationTest, ConcurrentCallersGetOneLock) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (store_.try_acquire_lock("me", "dream", 600)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST_F(ConsolidationTest, RollbackPutsThePreviousStartBackOrRemovesTheRow) {
  ASSERT_TRUE(store_.try_acquire_lock("me", "dream", 600));
  const auto expires = lock_column("expires_at");
  store_.rollback_lock("me", 1'700'000'000);
  EXPECT_EQ(lock_column("locked_at"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(lock_column("expires_at"), expires);
  EXPECT_EQ(store_.read_last_consolidated_at("me"), 1'700'000'000);
  store_.rollback_lock("me", 0);
  EXPECT_FALSE(store_.read_last_consolidated_at("me"));
}

TEST_F(ConsolidationTest, UnreadableStartTimesReadAsZero) {
  ASSERT_TRUE(store_.try_acquire_lock("me", "dream", 600));
  exec("UPDATE memory_consolidation_lock SET locked_at = '2025-03-01 10:00:00'");
  EXPECT_EQ(store_.read_last_consolidated_at("me"), 0);
  store_.rollback_lock("me", INT64_MAX);  // no date: written empty
  EXPECT_EQ(lock_column("locked_at"), "");
  EXPECT_EQ(store_.read_last_consolidated_at("me"), 0);
  EXPECT_THROW(store_.try_acquire_lock("x", "dream", INT64_MAX), StoreError);
}

TEST_F(ConsolidationTest, LogRowsAndSnapshots) {
  const auto log_id = store_.begin_consolidation_log("me", 0);
  EXPECT_TRUE(log_id.starts_with("dream_"));
  EXPECT_EQ(text("SELECT status FROM memory_consolidation_log WHERE id = ?1", log_id), "running");
  const auto empty = store_.create_snapshot("me", log_id);
  EXPECT_TRUE(empty.starts_with("snap_"));
  EXPECT_EQ(text("SELECT snapshot_data FROM memory_snapshots WHERE id = ?1", empty), "[]");
  EXPECT_EQ(scalar("SELECT memory_count FROM memory_snapshots WHERE id = ?1", empty), 0);

  store_.insert({"me", "older", "", "b", MemoryType::User});
  const auto newer = store_.insert({"me", "newer", "d", "b\"q", MemoryType::Business});
  const auto snap = store_.create_snapshot("me", log_id);
  const auto data =
      json::parse(*text("SELECT snapshot_data FROM memory_snapshots WHERE id = ?1", snap));
  ASSERT_EQ(data.as_array().size(), 2u);
  const auto& first = data.as_array()[0].as_object();
  EXPECT_EQ(first.at("id"), newer.id.c_str());
  EXPECT_TRUE(first.at("last_accessed").is_null());
  EXPECT_TRUE(first.at("access_count").is_int64());
  EXPECT_EQ(scalar("SELECT memory_count FROM memory_snapshots WHERE id = ?1", snap), 2);

  store_.complete_consolidation_log(log_id, 1, 2, 3, 40, "completed", std::nullopt);
  EXPECT_EQ(text("SELECT status FROM memory_consolidation_log WHERE id = ?1", log_id), "completed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_consolidation_log WHERE completed_at IS NOT NULL "
                   "AND error_message IS NULL AND output_count = 3"),
            1);
  EXPECT_NO_THROW(store_.complete_consolidation_log("dream_0", 0, 0, 0, 0, "x", "e"));
}

TEST_F(ConsolidationTest, ForeignKeysGuardSnapshotsAndNotes) {
  EXPECT_THROW(store_.create_snapshot("me", "dream_missing"), DbError);
  const auto log_id = store_.begin_consolidation_log("me", 0);
  store_.create_snapshot("me", log_id);
  EXPECT_THROW(exec("DELETE FROM memory_consolidation_log WHERE id = ?1", log_id), DbError);
}

}  // namespace
}  // namespace nolva::db::memories
