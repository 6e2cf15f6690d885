#include "agent/run/stored_compaction.hpp"

#include <gtest/gtest.h>

#include "agent/definitions/conversation_kind.hpp"
#include "agent/run/conversation_cache.hpp"
#include "fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::agent::compaction {
namespace {

namespace ck = conversation_kind;
using runner::testing::RunFixture;

class StoredConversations : public RunFixture {
 protected:
  StoredConversations()
      : pool_(db::DbPool::open((dir_ / "business.db").string(), db::PoolScope::Business)) {}

  void make_conversation(const std::string& id, ck::CompactionStrategy strategy,
                         std::optional<std::uint32_t> turn_threshold, std::uint32_t keep,
                         int rows) {
    ck::EffectiveConversationConfig config;
    config.kind_id = "ai_chat";
    config.compaction.strategy = strategy;
    config.compaction.trigger.turn_threshold = turn_threshold;
    config.compaction.keep_last_n = keep;
    const auto [version, json] = config.freeze();
    db::conversations::upsert_conversation(pool_, id, "ai_chat", version, json, "identity-1",
                                           std::nullopt, std::nullopt, std::nullopt, "t");
    for (int i = 0; i < rows; ++i) {
      db::conversations::NewMessageRecord r;
      r.kind = "message";
      if (i != 0) r.role = i % 2 ? "user" : "assistant";
      r.content = "message " + std::to_string(i + 1);
      db::conversations::append_message(pool_, id, r);
    }
  }

  std::optional<CompactionPlan> plan_for(const std::string& id) {
    auto conv = db::conversations::get_conversation(pool_, id);
    EXPECT_TRUE(conv);
    auto plan = prepare_compaction(pool_, *conv);
    EXPECT_TRUE(plan) << plan.error();
    return *plan;
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_;
};

TEST_F(StoredConversations, RangesNeedTenMessagesBeyondTheKeptTail) {
  make_conversation("short", ck::CompactionStrategy::RollingSummary, 5, 20, 29);
  make_conversation("enough", ck::CompactionStrategy::RollingSummary, 5, 20, 30);
  make_conversation("none", ck::CompactionStrategy::None, 5, 20, 60);
  make_conversation("untriggered", ck::CompactionStrategy::FullSummary, std::nullopt, 20, 60);
  EXPECT_FALSE(plan_for("short"));
  EXPECT_FALSE(plan_for("none"));
  EXPECT_FALSE(plan_for("untriggered"));
  const auto plan = plan_for("enough");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->from_seq, 1);
  EXPECT_EQ(plan->to_seq, 10);
  EXPECT_EQ(plan->messages.size(), 10u);
  EXPECT_TRUE(transcript_of(*plan).starts_with("[?] message 1\n[user] message 2\n"));
}

TEST_F(StoredConversations, APassSummarisesAndMarksTheRange) {
  make_conversation("c1", ck::CompactionStrategy::RollingSummary, 5, 0, 250);
  auto service = CompactionService::new_with_llm(pool_, model_);
  EXPECT_EQ(run_sync(service.tick()), 1u);
  const auto conv = db::conversations::get_conversation(pool_, "c1");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->last_compacted_seq, 200);  // at most 200 per pass
  ASSERT_EQ(model_->send_requests.size(), 1u);
  EXPECT_TRUE(std::get<llm::types::TextPart>(model_->send_requests[0][1].content[0])
                  .text.starts_with("[?] message 1\n"));
}

TEST_F(StoredConversations, CacheKeepsTheNewestWindowAndEvictsTheLeastRecentlyRead) {
  make_conversation("a", ck::CompactionStrategy::None, std::nullopt, 0, 80);
  make_conversation("b", ck::CompactionStrategy::None, std::nullopt, 0, 3);
  make_conversation("c", ck::CompactionStrategy::None, std::nullopt, 0, 3);
  auto cache = conversation_cache::ConversationMessageCache::with_capacity(2, 50);

  auto a = cache.get_recent_messages(pool_, "a");
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a.front().content.value_or(""), "message 31");
  db::conversations::MessageRecord extra;
  extra.content = "message 81";
  cache.append("a", extra);
  a = cache.get_recent_messages(pool_, "a");  // served from the cache
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a.front().content.value_or(""), "message 32");
  EXPECT_EQ(a.back().content.value_or(""), "message 81");

  cache.get_recent_messages(pool_, "b");
  cache.append("a", extra);               // an append is not a read
  cache.get_recent_messages(pool_, "c");  // evicts "a", read before "b"
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get_recent_messages(pool_, "a").back().content.value_or(""), "message 80");
  cache.append("never-read", extra);
  cache.invalidate("a");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ConversationSlot, IdTakesEightBytesOfEachId) {
  auto s = conversation::slot::ConversationSlot::make("agent-0123456789", "c7", "");
  EXPECT_EQ(s.id, "slot_agent-01_c7");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_FALSE(s.cancel.is_cancelled());
  EXPECT_GT(s.created_at, 1'600'000'000);
}

}  // namespace
}  // namespace nolva::agent::compaction
