#include "db/memories.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "business_fixture.hpp"
#include "db/conversations.hpp"
#include "db/timestamps.hpp"
#include "fake_embedding.hpp"

namespace nolva::db::memories {
namespace {

class MemoriesTest : public testing_support::BusinessDbTest {
 protected:
  MemoriesTest() : store_(pool_) {
    store_.set_embedding_provider(provider_);
    store_.set_background_executor([](std::function<void()> f) { f(); });
  }
  Memory add(const std::string& name, const std::string& description = "d",
             const std::string& identity = "me", MemoryType type = MemoryType::User) {
    return store_.insert({identity, name, description, "body of " + name, type});
  }
  std::string status(const std::string& id) {
    return text("SELECT embedding_status FROM memories WHERE id = ?1", id).value_or("");
  }

  std::shared_ptr<testing_support::FakeEmbedding> provider_ =
      std::make_shared<testing_support::FakeEmbedding>();
  MemoryStore store_;
};

TEST(MemoryType, OnlyExactLowerCaseTextsSelectAVariant) {
  const std::vector<std::pair<std::string, MemoryType>> cases = {
      {"user", MemoryType::User},
      {"feedback", MemoryType::Feedback},
      {"reference", MemoryType::Reference},
      {"business", MemoryType::Business},
      {"preference", MemoryType::Preference},
      {"project", MemoryType::Project},
      {"Project", MemoryType::Project},
      {"USER", MemoryType::Project},
      {" user", MemoryType::Project},
      {"", MemoryType::Project},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(memory_type_from_str(text), type) << text;
}

TEST_F(MemoriesTest, InsertStoresTheHeaderAndEmbedsThePlainBody) {
  const auto m = add("likes tea", "", "me", MemoryType::Preference);
  EXPECT_EQ(m.content,
            "---\nname: likes tea\ndescription: \ntype: preference\n---\n\nbody of likes tea");
  EXPECT_EQ(m.memory_type, "preference");
  EXPECT_EQ(m.access_count, 0);
  EXPECT_FALSE(m.last_accessed);
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_TRUE(m.created_at.ends_with("+00:00"));
  EXPECT_EQ(m.id.size(), 12u);
  EXPECT_TRUE(m.id.starts_with("mem_"));
  ASSERT_EQ(provider_->seen.size(), 1u);
  EXPECT_EQ(provider_->seen[0], "likes tea\n\n\n\nbody of likes tea");
  EXPECT_EQ(status(m.id), "ok");
  const auto got = store_.get("me", m.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, m.content);
}

TEST_F(MemoriesTest, ABatchIsAllOrNothingAndAFailedOneEmbedsNothing) {
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<NewMemory> batch = {{"me", "one", "", "b1", MemoryType::User},
                                        {"me", "bad", "", "b2", MemoryType::User},
                                        {"me", "three", "", "b3", MemoryType::User}};
  EXPECT_THROW(store_.insert_batch(batch), DbError);
  EXPECT_EQ(store_.count_by_identity("me"), 0);
  EXPECT_EQ(provider_->calls, 0);
  exec("DROP TRIGGER refuse");
  const auto ids = store_.insert_batch({batch[2], batch[0]});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(store_.get("me", ids[0])->name, "three");
  EXPECT_EQ(provider_->calls, 2);
}

TEST_F(MemoriesTest, UpdateClearsTheVectorButKeepsItsProvider) {
  const auto m = add("a");
  ASSERT_EQ(status(m.id), "ok");
  provider_->fail = true;  // the new text's embedding does not arrive
  EXPECT_TRUE(store_.update("me", m.id, "a2", "", "new body", "odd-type"));
  EXPECT_EQ(status(m.id), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE embedding IS NULL AND embedding_dim IS "
                   "NULL AND embedding_provider_id = 'fake'"),
            1);
  const auto got = store_.get("me", m.id);
  EXPECT_EQ(got->memory_type, "odd-type");
  EXPECT_EQ(got->created_at, m.created_at);
  const int calls = provider_->calls;
  EXPECT_FALSE(store_.update("me", "mem_unknown", "x", "", "y", "user"));
  EXPECT_EQ(provider_->calls, calls);
}

TEST_F(MemoriesTest, SingleMemoryOperationsStayWithinTheIdentity) {
  const auto mine = add("mine", "d", "me");
  EXPECT_FALSE(store_.get("intruder", mine.id));
  EXPECT_FALSE(store_.update("intruder", mine.id, "x", "", "y", "user"));
  EXPECT_FALSE(store_.remove("intruder", mine.id));
  EXPECT_TRUE(store_.read_selected("intruder", {mine.id}).empty());
  const auto still = store_.get("me", mine.id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->name, "mine");
  EXPECT_EQ(still->access_count, 0);
  EXPECT_TRUE(store_.remove("me", mine.id));
  EXPECT_FALSE(store_.get("me", mine.id));
}

TEST_F(MemoriesTest, ReadSelectedCountsEveryReadInIdOrder) {
  const auto a = add("a");
  const auto b = add("b");
  auto got = store_.read_selected("me", {b.id, "mem_nothing", a.id});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, b.id);
  EXPECT_EQ(got[1].id, a.id);
  EXPECT_EQ(got[0].access_count, 1);
  EXPECT_EQ(got[0].last_accessed, got[1].last_accessed);
  got = store_.read_selected("me", {a.id, a.id});
  EXPECT_EQ(got[1].access_count, 3);
  EXPECT_TRUE(store_.read_selected("me", {}).empty());
}

TEST_F(MemoriesTest, ConcurrentReadsNeverLoseACount) {
  const auto a = add("a");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) store_.read_selected("me", {a.id});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.get("me", a.id)->access_count, 80);
}

TEST_F(MemoriesTest, SubstringSearchRanksByKeywordCount) {
  const auto tea = add("Green Tea", "morning tea");
  const auto coffee = add("coffee", "tea sometimes");
  add("water", "plain");
  EXPECT_EQ(store_.substring_search_ids("me", {"TEA", "tea"}, 3),
            (std::vector<std::string>{coffee.id, tea.id}));  // both count twice: newest first
  EXPECT_EQ(store_.substring_search_ids("me", {"green", "tea"}, 3),
            (std::vector<std::string>{tea.id, coffee.id}));
  EXPECT_EQ(store_.substring_search_ids("me", {"tea"}, 1), (std::vector<std::string>{coffee.id}));
  EXPECT_TRUE(store_.substring_search_ids("me", {}, 3).empty());
  EXPECT_TRUE(store_.substring_search_ids("other", {"tea"}, 3).empty());
}

TEST_F(MemoriesTest, SearchLooksOnlyAtThe200NewestAndCapsItsAnswer) {
  {
    auto conn = pool_.get();
    Transaction tx(*conn);
    for (int i = 0; i < 201; ++i) {
      conn->execute(
          "INSERT INTO memories (id, identity_id, name, description, content, created_at, "
          "updated_at) VALUES (?1, 'me', ?2, '', 'c', 'x', ?3)",
          fmt::format("mem_{:08}", i), i == 0 ? "needle old" : "needle",
          fmt::format("2025-01-01T00:00:{:02}.{:03}+00:00", i / 1000, i % 1000));
    }
    tx.commit();
  }
  const auto found = store_.substring_search_ids("me", {"needle", "needle"}, 3);
  EXPECT_EQ(found.size(), 6u);
  EXPECT_TRUE(store_.substring_search_ids("me", {"old"}, 5).empty());
}

TEST_F(MemoriesTest, ManifestLinesLeaveOutEmptyDescriptions) {
  EXPECT_EQ(format_manifest({{"1", "n", "", "user", "t1"}, {"2", "m", "why", "project", "t2"}}),
            "- [user] n (t1)\n- [project] m (t2): why");
  EXPECT_EQ(format_manifest({}), "");
  add("first");
  add("second");
  const auto headers = store_.scan_headers("me", 1);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "second");
}

TEST_F(MemoriesTest, JsonFormHasTheRecordKeysInOrder) {
  const auto m = add("a");
  const auto o = to_json(m);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "identity_id", "name", "description",
                                            "memory_type", "content", "access_count",
                                            "last_accessed", "created_at", "updated_at"}));
  EXPECT_TRUE(o.at("last_accessed").is_null());
  EXPECT_TRUE(o.at("access_count").is_int64());
}

TEST_F(MemoriesTest, SessionsSinceCountConversationsWithMessages) {
  conversation("c1");
  conversation("c2");
  conversation("c3", std::nullopt, "someone else");
  for (const char* c : {"c1", "c2", "c3"}) {
    conversations::NewMessageRecord m;
    m.kind = "message";
    m.content = "hi";
    m.created_at = std::string(c) == "c2" ? 1000 : 5'000'000;
    conversations::append_message(pool_, c, m);
  }
  EXPECT_EQ(store_.count_sessions_since("me", 10), 1);
  EXPECT_EQ(store_.count_sessions_since("me", 0), 2);
  EXPECT_EQ(store_.count_sessions_since("me", INT64_MIN), 2);  // saturates, no overflow
  EXPECT_EQ(store_.count_sessions_since("me", INT64_MAX), 0);
  exec("DROP TABLE conversation_messages");
  EXPECT_EQ(store_.count_sessions_since("me", 0), 0);
}

}  // namespace
}  // namespace nolva::db::memories
