// Consolidation: the gate's rules, the executor's reading and applying of the model's
// operations in one transaction, a failed run's log row and back-off, and the scheduler's
// debounce on a manual clock.

#include <gtest/gtest.h>

#include "memory/dream/executor.hpp"
#include "memory/dream/gate.hpp"
#include "memory/dream/scheduler.hpp"
#include "memory_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::memory::test {
namespace {

using namespace dream;

class Dream : public MemoryTest {
 protected:
  // `n` conversations of "me" with a message each, after the epoch.
  void sessions(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "conv-" + std::to_string(i);
      conversation(id);
      pool_.get()->execute(
          "INSERT INTO conversation_messages (conversation_id, seq, kind, role, content, "
          "created_at) VALUES (?1, 1, 'message', 'user', 'hi', ?2)",
          id, unix_now() * 1000);
    }
  }
  std::string cell(const std::string& sql) {
    return text(sql).value_or("<none>");
  }
  int64_t now_ = unix_now();
  std::shared_ptr<DreamGate> gate_ = std::make_shared<DreamGate>(true, [this] { return now_; });
};

TEST_F(Dream, TheGateChecksSwitchSessionsThrottleAndMemories) {
  DreamGate off(false);
  EXPECT_EQ(describe(off.check(*store_, "me", 5)), "Closed(FeatureDisabled)");
  EXPECT_EQ(describe(gate_->check(*store_, "me", 2)),
            "Closed(NotEnoughSessions { current: 2, required: 3 })");
  now_ += 5 * 60;
  EXPECT_EQ(describe(gate_->check(*store_, "me", 3)), "Closed(ScanThrottled { minutes_remaining: 5 })");
  now_ += 5 * 60;
  EXPECT_EQ(describe(gate_->check(*store_, "me", 3)), "Closed(NoMemories)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_consolidation_lock"), 0);
  add("a", "b");
  now_ += 10 * 60;
  EXPECT_EQ(describe(gate_->check(*store_, "me", 3)), "Open");
  EXPECT_EQ(cell("SELECT locked_by FROM memory_consolidation_lock"), "dream");
}

TEST_F(Dream, OperationsAreAppliedTogetherWithUnknownIdsSkipped) {
  const auto a = add("a", "first");
  const auto b = add("b", "second");
  const auto c = add("c", "third", "me", MemoryType::Preference);
  DreamExecutor exec(store_, model_, gate_);
  const auto sent = store_->list_all_for_identity("me");
  const auto parsed = parse_consolidation_response(
      "Here you go:\n```json\n{\"operations\":[" 
      "{\"type\":\"merge\",\"source_ids\":[\"" + a.id + "\",\"" + b.id + "\"],"
      "\"merged\":{\"name\":\"ab\",\"description\":\"both\",\"memory_type\":\"Business\",\"body\":\"x\"}},"
      "{\"type\":\"merge\",\"source_ids\":[\"" + c.id + "\",\"mem_gone\"],"
      "\"merged\":{\"name\":\"n\",\"description\":\"d\",\"memory_type\":\"user\",\"body\":\"y\"}},"
      "{\"type\":\"update\",\"target_id\":\"" + a.id + "\",\"updated\":{\"name\":\"late\"}},"
      "{\"type\":\"update\",\"target_id\":\"" + c.id + "\",\"updated\":{\"name\":\"c2\",\"body\":\"new\"}},"
      "{\"type\":\"delete\",\"target_id\":\"mem_unknown\"}],\"summary\":\"s\"}\n```");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto applied = exec.apply_operations("me", parsed->operations, sent);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->merged, 1u);
  EXPECT_EQ(applied->updated, 1u);
  EXPECT_EQ(applied->deleted, 0u);
  std::map<std::string, std::string> rows;
  for (const auto& m : store_->list_all_for_identity("me")) rows[m.name] = m.memory_type;
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"ab", "project"}, {"c2", "preference"}}));

  EXPECT_FALSE(parse_consolidation_response(R"({"operations":[{"type":"keep","target_id":"x"}]})"));
  EXPECT_FALSE(parse_consolidation_response(R"({"operations":[{"type":"Merge","source_ids":[]}]})"));
}

TEST_F(Dream, AFailedRunIsClosedFailedRollsTheLockBackAndBacksOffAnHour) {
  add("a", "first");
  sessions(3);
  DreamExecutor exec(store_, model_, gate_);
  model_->add_send(reply("this is not json"));
  EXPECT_EQ(run_sync(exec.try_auto_dream("me")), std::nullopt);
  EXPECT_EQ(cell("SELECT status FROM memory_consolidation_log"), "failed");
  EXPECT_EQ(cell("SELECT error_message FROM memory_consolidation_log"),
            "Failed to parse Dream consolidation response");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_consolidation_lock"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_snapshots"), 1);

  now_ += 20 * 60;  // past the scan throttle, inside the back-off
  EXPECT_EQ(describe(gate_->check(*store_, "me", 3)), "Closed(BackingOff { minutes_remaining: 40 })");
  now_ += 41 * 60;
  // Log rows are keyed by the second they start in.
  const int64_t failed_second = unix_now();
  ASSERT_TRUE(nolva::testing::wait_until([&] { return unix_now() > failed_second; }));
  model_->add_send(reply(R"({"operations":[]})"));
  auto done = run_sync(exec.try_auto_dream("me"));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->snapshot_id.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_consolidation_log WHERE status = 'completed'"), 1);
  // The lock row (taken on the real clock, an hour before the gate's clock) now marks the
  // last consolidation.
  EXPECT_EQ(describe(gate_->check(*store_, "me", 3)), "Closed(TooSoon { hours_remaining: 11 })");
}

TEST_F(Dream, TheInputIsBoundedByTheCharacterBudget) {
  std::vector<Memory> memories(3);
  for (auto& m : memories) m.content = std::string(kInputCharBudget / 2, 'x');
  EXPECT_EQ(memories_within_budget(memories, kInputCharBudget), 1u);
  memories.resize(1);
  memories[0].content = std::string(kInputCharBudget * 2, 'x');
  EXPECT_EQ(memories_within_budget(memories, kInputCharBudget), 1u);  // at least one
}

TEST_F(Dream, TheSchedulerDebouncesRepeatedNotifiesIntoOneAttempt) {
  runtime::ManualClock clock;
  runtime::CancellationToken token;
  runtime::TaskGroup tasks;
  auto exec = std::make_shared<DreamExecutor>(store_, model_, gate_);
  std::shared_ptr<AutoDreamScheduler> scheduler;
  boost::asio::post(rt_.executor(), [&] {
    scheduler = std::make_shared<AutoDreamScheduler>(exec, token, tasks, nullptr,
                                                     SchedulerTiming{}, clock);
  });
  auto wait_until = [](const std::function<bool()>& pred) {
    return nolva::testing::wait_until(pred, std::chrono::seconds(10));
  };
  ASSERT_TRUE(wait_until([&] { return scheduler != nullptr; }));
  // However late the worker sees a notify, its deadline is at least 90 s of manual clock
  // after the notify: nothing may run before, and exactly one attempt comes after.
  auto quiet_then_one_attempt = [&](std::size_t before) {
    for (int s = 0; s < 89; ++s) {
      clock.advance(std::chrono::seconds(1));
      EXPECT_EQ(scheduler->attempts(), before) << "after " << s + 1 << " s";
    }
    for (int s = 0; s < 300 && scheduler->attempts() == before; ++s) {
      clock.advance(std::chrono::seconds(1));
      wait_until([&] { return scheduler->attempts() != before || clock.sleepers() > 0; });
    }
    EXPECT_EQ(scheduler->attempts(), before + 1);
  };
  for (int i = 0; i < 10; ++i) scheduler->notify("me");
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  quiet_then_one_attempt(0);
  scheduler->notify("me");
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  quiet_then_one_attempt(1);
  token.cancel();
  ASSERT_TRUE(wait_until([&] { return tasks.running() == 0; }));
}

}  // namespace
}  // namespace nolva::memory::test
