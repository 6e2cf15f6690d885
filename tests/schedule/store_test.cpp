// The schedules table over a real queue database file.
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "schedule/store.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::schedule {
namespace {

AgentSchedule schedule_of(std::string id, std::optional<std::string> dedup, ScheduleSpec spec) {
  AgentSchedule s;
  s.id = std::move(id);
  s.owner_agent_id = "agent_a";
  s.target = TargetConversation{"ses_1"};
  s.task_kind = "agent.chat_turn";
  s.payload = boost::json::object{{"message", "hi"}};
  s.spec = std::move(spec);
  s.dedup_key = std::move(dedup);
  s.next_fire_at = 1000;
  s.created_at = 10;
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  nolva::testing::TempDir dir_;
  db::DbPool pool_ = db::DbPool::open((dir_ / "queue.db").string(), db::PoolScope::Queue);
};

TEST_F(StoreTest, UpsertReplacesBySameOwnerAndKeyAndReadsBackEveryForm) {
  auto conn = pool_.get();
  upsert(*conn, schedule_of("sch_1", "k", SpecOnce{5}));
  auto second = schedule_of("sch_2", "k", SpecInterval{60000, std::nullopt});
  second.run_count = 3;
  upsert(*conn, second);
  upsert(*conn, schedule_of("sch_3", std::nullopt, SpecCron{"0 9 * * *"}));
  upsert(*conn, schedule_of("sch_4", std::nullopt, SpecDelay{5000}));
  auto rows = load_pending(*conn);
  EXPECT_TRUE(rows.skipped.empty());
  ASSERT_EQ(rows.rows.size(), 3u);
  auto got = get_by_id(*conn, "sch_2");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, second);
  EXPECT_FALSE(get_by_id(*conn, "sch_1")->has_value());
  EXPECT_EQ(conn->query_scalar<std::string>("SELECT spec FROM agent_schedules WHERE id='sch_2'"),
            R"({"type":"interval","every_ms":60000})");
  EXPECT_EQ(update_spec(*conn, "nope", SpecOnce{1}, 1), 0);
  EXPECT_EQ(list_by_owner(*conn, "agent_a").rows.size(), 3u);
  EXPECT_TRUE(list_by_owner(*conn, "other").rows.empty());
}

TEST_F(StoreTest, AnUnreadableRowIsSkippedAndTheOthersStillRead) {
  auto conn = pool_.get();
  upsert(*conn, schedule_of("sch_ok", std::nullopt, SpecOnce{5}));
  upsert(*conn, schedule_of("sch_bad", std::nullopt, SpecOnce{5}));
  upsert(*conn, schedule_of("sch_prio", std::nullopt, SpecOnce{5}));
  conn->execute("UPDATE agent_schedules SET spec = '{\"type\":\"weekly\"}' WHERE id = 'sch_bad'");
  conn->execute("UPDATE agent_schedules SET priority = 'NOW' WHERE id = 'sch_prio'");
  conn->execute("UPDATE agent_schedules SET payload = 'not json' WHERE id = 'sch_ok'");
  const auto read = load_pending(*conn);
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0].id, "sch_ok");
  EXPECT_TRUE(read.rows[0].payload.is_null());
  ASSERT_EQ(read.skipped.size(), 2u);
  EXPECT_NE(get_by_id(*conn, "sch_prio").error().find("unknown priority: NOW"), std::string::npos);
}

TEST(SpecTextTest, StrictReaderMessages) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  } cases[] = {
      {R"({"type":"once","at":5})", nullptr},
      {R"({"at":5,"type":"once","extra":1})", nullptr},
      {R"({"type":"interval","every_ms":60000,"start_at":7})", nullptr},
      {R"({"type":"weekly"})", "unknown variant `weekly`, expected one of `once`, `delay`, `interval`, `cron`"},
      {R"({"type":"cron"})", "missing field `expr`"},
      {R"({"at":5})", "missing field `type`"},
      {R"({"type":"once","at":5,"at":6})", "duplicate field `at`"},
  };
  for (const auto& c : cases) {
    const auto got = spec_from_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(spec_to_text(SpecInterval{60000, 7}), R"({"type":"interval","every_ms":60000,"start_at":7})");
  EXPECT_EQ(decode_priority(std::nullopt), dispatch::DispatchPriority::Now);
  EXPECT_EQ(decode_priority(std::string()), dispatch::DispatchPriority::Now);
  EXPECT_EQ(decode_priority(std::string("later")), dispatch::DispatchPriority::Later);
  EXPECT_TRUE(std::holds_alternative<TargetSelf>(target_from_row("self", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<TargetSelf>(target_from_row("Agent", std::string("x"))));
  EXPECT_EQ(std::get<TargetAgent>(target_from_row("agent", std::nullopt)).agent_id, "");
}

}  // namespace
}  // namespace nolva::schedule
