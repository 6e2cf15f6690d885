#include "inbox/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::inbox::store {
namespace {

namespace bj = boost::json;

constexpr int64_t kT = 1'700'000'000'000;

bj::value parse(std::string_view text) { return util::json::parse(text)->value; }

struct InboxStoreTest : ::testing::Test {
  nolva::testing::TempDir dir;
  db::DbPool pool = db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  InboxStore store{pool};

  NewInboxItem item(std::string type, std::string_view payload, uint8_t priority = 0) {
    NewInboxItem i;
    i.event_type = std::move(type);
    i.title = "t";
    i.summary = "s";
    i.payload = parse(payload);
    i.priority = priority;
    return i;
  }
};

TEST_F(InboxStoreTest, DedupeKeyIgnoresKeyOrderButNotNumberFormOrArrayOrder) {
  EXPECT_EQ(dedupe_key("a.b", parse(R"({"x":1,"y":[1,2]})")), dedupe_key("a.b", parse(R"({ "y":[1,2], "x":1 })")));
  EXPECT_NE(dedupe_key("a.b", parse(R"({"x":1})")), dedupe_key("a.b", parse(R"({"x":1.0})")));
  EXPECT_NE(dedupe_key("a.b", parse("[1,2]")), dedupe_key("a.b", parse("[2,1]")));
  EXPECT_NE(dedupe_key("a.b", parse("1")), dedupe_key("a.c", parse("1")));
  EXPECT_EQ(canonical_json(parse(R"({"b":{"d":1,"c":"é"},"a":null})")), R"({"a":null,"b":{"c":"é","d":1}})");
}

TEST_F(InboxStoreTest, DuplicatesFoldInsideTheSlidingWindow) {
  auto first = store.deliver_or_dedupe(item("x.y", R"({"a":1,"b":2})", 2), kT);
  ASSERT_EQ(first.kind, DedupeOutcome::Kind::Inserted);
  EXPECT_EQ(first.id.size(), 42u);
  auto later = item("x.y", R"({"b":2,"a":1})", 0);
  later.title = "newer";
  later.summary.reset();
  auto second = store.deliver_or_dedupe(later, kT + 59'000);
  EXPECT_EQ(second.kind, DedupeOutcome::Kind::Deduped);
  EXPECT_EQ(second.id, first.id);
  auto row = store.get(first.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->priority, 2);
  EXPECT_EQ(row->title, "newer");
  EXPECT_FALSE(row->summary);
  EXPECT_EQ(row->dedupe_until, kT + 59'000 + kDefaultDedupeWindowMs);
  // The window slid: 61 s after the first delivery it is still open.
  EXPECT_EQ(store.deliver_or_dedupe(item("x.y", R"({"a":1,"b":2})"), kT + 61'000).id, first.id);
  // Past the window a new card starts; an archived card inside its window still absorbs.
  EXPECT_EQ(store.deliver_or_dedupe(item("x.y", R"({"a":1,"b":2})"), kT + 200'000).kind,
            DedupeOutcome::Kind::Inserted);
  auto other = store.deliver_or_dedupe(item("x.z", "1"), kT);
  ASSERT_TRUE(store.archive(other.id, kT + 1));
  EXPECT_EQ(store.deliver_or_dedupe(item("x.z", "1"), kT + 2).id, other.id);
  EXPECT_EQ(store.get(other.id)->state, "archived");
}

TEST_F(InboxStoreTest, ConcurrentIdenticalDeliveriesMakeOneCard) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      auto out = store.deliver_or_dedupe(item("race.card", R"({"k":"v"})"), kT);
      std::lock_guard lock(mu);
      ids.insert(out.id);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(store.list({}).size(), 1u);
}

TEST_F(InboxStoreTest, ListFiltersAndLimits) {
  for (int i = 0; i < 520; ++i) store.deliver_or_dedupe(item("bulk.x", std::to_string(i)), kT + i);
  EXPECT_EQ(store.list({}).size(), kDefaultListLimit);
  ListFilter big;
  big.limit = 1000;
  EXPECT_EQ(store.list(big).size(), kMaxListLimit);
  ListFilter none;
  none.limit = 0;
  EXPECT_TRUE(store.list(none).empty());
  auto newest = store.list({});
  EXPECT_EQ(newest.front().created_at, kT + 519);
  ASSERT_TRUE(store.mark_read(newest.front().id, kT + 600));
  ListFilter states;
  states.states = std::vector<std::string>{"read", "read", ""};
  EXPECT_EQ(store.list(states).size(), 1u);
  states.states = std::vector<std::string>{};
  EXPECT_EQ(store.list(states).size(), kDefaultListLimit);
  ListFilter before;
  before.before = kT + 10;
  EXPECT_EQ(store.list(before).size(), 10u);
  EXPECT_EQ(store.unread_count(), 519u);
}

TEST_F(InboxStoreTest, StateChangesAreGuarded) {
  auto id = store.deliver_or_dedupe(item("s.x", "1"), kT).id;
  EXPECT_TRUE(store.mark_acted(id, "agent:a", kT + 5));
  auto row = store.get(id);
  EXPECT_EQ(row->state, "acted");
  EXPECT_EQ(row->read_at, kT + 5);
  EXPECT_EQ(row->acted_by, "agent:a");
  EXPECT_FALSE(store.mark_read(id, kT + 6));
  EXPECT_FALSE(store.mark_acted(id, "x", kT + 6));
  EXPECT_TRUE(store.archive(id, kT + 7));
  EXPECT_FALSE(store.archive(id, kT + 8));
  EXPECT_EQ(store.get(id)->archived_at, kT + 7);
  EXPECT_FALSE(store.mark_read("inbox_missing", kT));
  EXPECT_FALSE(store.get("inbox_missing"));
}

TEST_F(InboxStoreTest, DamagedPayloadReadsAsNullAndPriorityIsNotClamped) {
  auto id = store.deliver_or_dedupe(item("p.x", "1", 255), kT).id;
  pool.get()->execute("UPDATE inbox_items SET payload_json = 'not json' WHERE id = ?1", id);
  auto row = store.get(id);
  EXPECT_TRUE(row->payload_json.is_null());
  EXPECT_EQ(row->priority, 255);
  auto json = to_json(*row);
  EXPECT_FALSE(json.contains("read_at"));
  EXPECT_TRUE(json.at("payload_json").is_null());
}

TEST_F(InboxStoreTest, SweepKeepsUnreadAndHonoursTheBounds) {
  auto a = store.deliver_or_dedupe(item("c.x", "1"), kT).id;
  auto b = store.deliver_or_dedupe(item("c.x", "2"), kT).id;
  auto c = store.deliver_or_dedupe(item("c.x", "3"), kT).id;
  store.archive(a, kT);
  store.archive(b, kT + 1);
  auto conn = pool.get();
  EXPECT_EQ(cleanup::cleanup_old_inbox(*conn, kT + 604'800'001), 1u);
  EXPECT_TRUE(store.get(b));
  EXPECT_TRUE(store.get(c));
}

}  // namespace
}  // namespace nolva::inbox::store
