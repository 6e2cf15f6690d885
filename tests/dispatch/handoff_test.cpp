#include <gtest/gtest.h>

#include "dispatch/fixture.hpp"
#include "dispatch/handoff.hpp"
#include "util/json.hpp"

namespace nolva::dispatch::handoff {
namespace {

using Kind = HandoffError::Kind;

class Handoff : public ::testing::Test {
 protected:
  testing::DispatchDbs dbs;
  db::PooledConnection conn = dbs.business.get();

  DispatchHandoffState state(std::string id, int64_t expires = 10'000) {
    DispatchHandoffState s;
    s.id = std::move(id);
    s.origin_dispatch_id = "dsp_1";
    s.origin_agent_id = "agent-a";
    s.origin_agent_def_id = "def";
    s.origin_instruction = "carry on";
    s.identity_id = "me";
    s.created_at_ms = 1;
    s.expires_at_ms = expires;
    s.completion_status = "partial";
    s.blockers = {"login wall"};
    s.partial_artifacts = boost::json::object{{"b", 1}, {"a", 2}};
    return s;
  }
  void put(const DispatchHandoffState& s) { ASSERT_TRUE(insert(*conn, s)); }
};

TEST_F(Handoff, InsertRoundTripsAndRefusesAnExistingId) {
  auto s = state("h1");
  s.origin_instruction = std::string(8001, 'x');
  put(s);
  auto again = state("h1");
  again.goal_summary = "other";
  auto dup = insert(*conn, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, Kind::Db);
  auto got = get(*conn, "h1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->origin_instruction, std::string(8000, 'x') + "…(truncated)");
  EXPECT_EQ((*got)->goal_summary, "");
  EXPECT_EQ((*got)->blockers, std::vector<std::string>{"login wall"});
  EXPECT_EQ(nolva::util::json::dump((*got)->partial_artifacts), R"({"b":1,"a":2})");
  EXPECT_FALSE(*get(*conn, "nope"));
}

TEST_F(Handoff, DamagedJsonColumnsReadAsEmpty) {
  put(state("h1"));
  conn->execute(
      "UPDATE dispatch_handoff_states SET blockers = '[1]', partial_artifacts = '{' WHERE id = 'h1'");
  auto got = get(*conn, "h1");
  EXPECT_TRUE((*got)->blockers.empty());
  EXPECT_TRUE((*got)->partial_artifacts.is_null());
}

TEST_F(Handoff, LockChecksInOrder) {
  put(state("h1", 1000));
  EXPECT_EQ(try_lock(*conn, "nope", "b", 0, 60).error().message, "handoff not found: nope");
  // Held by A until 500.
  ASSERT_TRUE(try_lock(*conn, "h1", "A", 440, 60));
  auto locked = try_lock(*conn, "h1", "B", 499, 60);
  EXPECT_EQ(locked.error().kind, Kind::Locked);
  EXPECT_EQ(locked.error().message, "handoff locked by A until 500; current 499");
  auto renewed = try_lock(*conn, "h1", "A", 499, 60);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->locked_until_ms, 559);
  auto taken = try_lock(*conn, "h1", "B", 559, 60);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->locked_by, "B");
  // Valid at the very millisecond of expiry.
  EXPECT_TRUE(try_lock(*conn, "h1", "B", 1000, 60));
  auto expired = try_lock(*conn, "h1", "B", 1001, 60);
  EXPECT_EQ(expired.error().message, "handoff expired at 1000; current 1001");
}

TEST_F(Handoff, CountAndConsumption) {
  put(state("h1"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(try_lock(*conn, "h1", "A", 10, 60));
    ASSERT_TRUE(release_unfinished(*conn, "h1"));
  }
  ASSERT_TRUE(try_lock(*conn, "h1", "A", 10, 60));  // count 2 still locks
  ASSERT_TRUE(release_unfinished(*conn, "h1"));
  auto max = try_lock(*conn, "h1", "A", 10, 60);
  EXPECT_EQ(max.error().kind, Kind::MaxCountExceeded);
  EXPECT_EQ(max.error().message, "handoff exceeded max count (3); refusing further handoff");

  put(state("h2", 5));
  ASSERT_TRUE(try_lock(*conn, "h2", "A", 1, 60));
  ASSERT_TRUE(mark_consumed(*conn, "h2", "B", 3));
  auto got = **get(*conn, "h2");
  EXPECT_EQ(got.handoff_count, 1u);
  EXPECT_FALSE(got.locked_by);
  // Consumed wins over expired.
  auto consumed = try_lock(*conn, "h2", "C", 100, 60);
  EXPECT_EQ(consumed.error().message, "handoff already consumed at 3 by B");
  EXPECT_TRUE(mark_consumed(*conn, "nope", "B", 3));
}

}  // namespace
}  // namespace nolva::dispatch::handoff
