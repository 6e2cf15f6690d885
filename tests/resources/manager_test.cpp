#include <gtest/gtest.h>

#include "resources/manager.hpp"
#include "runtime/race.hpp"
#include "support.hpp"

namespace nolva::resources {
namespace {

using namespace std::chrono_literals;
using testing::drain_kinds;
using testing::drive;
using testing::settle;
using testing::TestProvider;
namespace asio = boost::asio;

class LeaseManager : public ::testing::Test {
 protected:
  asio::io_context io;
  runtime::ManualClock clock;
  std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>("/t/**");
  std::shared_ptr<ResourceManager> m = ResourceManager::with_providers({provider}, clock);
  std::optional<events::EventReceiver> rx{m->subscribe()};

  std::expected<std::string, AcquireError> acquire(std::string path, Owner owner,
                                                   AcquireMode mode = AcquireMode::exclusive(),
                                                   std::optional<Duration> ttl = {}) {
    return drive(io, m->acquire(std::move(path), std::move(owner), mode, ttl));
  }
  // An acquisition that queues when blocked; its outcome shows after settle().
  auto acquire_waiting(std::string path, Owner owner, AcquireMode mode) {
    return runtime::testing::start(
        io, m->try_acquire_inner(std::move(path), std::move(owner), mode, std::nullopt, true,
                                 std::chrono::seconds(60)));
  }
  void release(const std::string& id) { drive(io, m->release(id)); }
};

TEST_F(LeaseManager, ModeConflictsOnOnePath) {
  const auto X = AcquireMode::exclusive(), S = AcquireMode::shared(),
             IX = AcquireMode::intent_exclusive(), IS = AcquireMode::intent_shared();
  const struct {
    AcquireMode held, requested;
    bool same_owner, granted;
  } cases[] = {
      {S, S, false, true},   {S, X, false, false},  {IX, IS, false, true},
      {IX, S, false, false}, {X, X, true, false},   {S, S, true, true},
      {IS, IX, true, true},  {X, IS, false, false}, {AcquireMode::counting(2), S, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/t/case" + std::to_string(n++);
    ASSERT_TRUE(acquire(path, Owner::agent("a"), c.held));
    drain_kinds(*rx);
    const auto second = acquire(path, Owner::agent(c.same_owner ? "a" : "b"), c.requested);
    EXPECT_EQ(second.has_value(), c.granted) << path;
    if (!c.granted) {
      ASSERT_EQ(second.error().kind, AcquireError::Kind::Conflict);
      ASSERT_EQ(second.error().holders.size(), 1u);
      EXPECT_EQ(second.error().holders[0].owner, Owner::agent("a"));
      auto e = rx->try_receive();
      ASSERT_TRUE(e);
      const auto* conflict = std::get_if<events::Conflict>(&*e);
      ASSERT_NE(conflict, nullptr);
      EXPECT_EQ(conflict->holder_count, 1u);
    }
    EXPECT_EQ(m->ownership(path).size(), c.granted ? 2u : 1u);
  }
}

TEST_F(LeaseManager, CountingModeAdmitsUpToItsCapacity) {
  const auto C2 = AcquireMode::counting(2);
  EXPECT_TRUE(acquire("/t/pool", Owner::agent("a"), C2));
  EXPECT_TRUE(acquire("/t/pool", Owner::agent("b"), C2));
  const auto third = acquire("/t/pool", Owner::agent("c"), C2);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, AcquireError::Kind::Conflict);
  EXPECT_TRUE(third.error().holders.empty());
}

TEST_F(LeaseManager, LeaseFieldsFollowProviderAndCallerDuration) {
  const auto with_provider = acquire("/t/a", Owner::agent("a"));
  const auto zero_ttl = acquire("/t/b", Owner::agent("a"), AcquireMode::exclusive(), 0s);
  const auto no_provider = acquire("/other/c", Owner::agent("a"));
  ASSERT_TRUE(with_provider && zero_ttl && no_provider);

  const auto a = m->lease(*with_provider);
  ASSERT_TRUE(a && a->expires_at);
  EXPECT_EQ(*a->expires_at - a->acquired_at, provider->ttl_);
  EXPECT_EQ(a->metadata.at("made"), "/t/a");
  EXPECT_FALSE(m->lease(*zero_ttl)->expires_at);
  const auto c = m->lease(*no_provider);
  EXPECT_FALSE(c->expires_at);
  EXPECT_TRUE(c->metadata.is_null());

  const auto bad = acquire("a/b", Owner::agent("a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid path: path must start with /: a/b");
}

TEST_F(LeaseManager, FailedOrAbandonedCreationLeavesNoTrace) {
  provider->create_error = "no tab";
  const auto failed = acquire("/t/p/1", Owner::agent("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "provider creation failed: no tab");
  EXPECT_TRUE(m->list_all_leases().empty());

  // Abandoned while the provider works: the placeholder goes with the acquisition.
  provider->create_error.clear();
  provider->hold_create = true;
  runtime::CancellationToken token;
  auto pending = runtime::testing::start(
      io, runtime::run_until_cancelled(token, m->acquire("/t/p/1", Owner::agent("a"),
                                                         AcquireMode::exclusive())));
  settle(io);
  EXPECT_EQ(m->list_all_leases().size(), 1u);  // the placeholder blocks others meanwhile
  token.cancel();
  settle(io);
  ASSERT_TRUE(pending->done);
  EXPECT_TRUE(m->list_all_leases().empty());
  provider->hold_create = false;
  EXPECT_TRUE(acquire("/t/p/1", Owner::agent("b")));
}

TEST_F(LeaseManager, PlaceholderSweptDuringCreationIsNotGranted) {
  provider->hold_create = true;
  auto pending = runtime::testing::start(
      io, m->acquire("/t/p/1", Owner::agent("a"), AcquireMode::exclusive()));
  settle(io);
  drive(io, m->on_owner_died(Owner::agent("a")));
  drain_kinds(*rx);
  provider->create_gate->send(1);
  settle(io);
  ASSERT_TRUE(pending->done && pending->value);
  ASSERT_FALSE(*pending->value);
  EXPECT_EQ(pending->value->error().kind, AcquireError::Kind::ReservationLost);
  EXPECT_TRUE(drain_kinds(*rx).empty());  // no Acquired for a lease that does not exist
  EXPECT_TRUE(m->list_all_leases().empty());
  // Swept once as a placeholder, disposed again after the provider made it.
  EXPECT_EQ(provider->disposed.size(), 2u);
}

TEST_F(LeaseManager, WaitersAreGrantedInQueueOrderOnRelease) {
  const auto held = acquire("/t/q", Owner::agent("h"));
  ASSERT_TRUE(held);
  auto x = acquire_waiting("/t/q", Owner::agent("x"), AcquireMode::exclusive());
  settle(io);
  auto s1 = acquire_waiting("/t/q", Owner::agent("s1"), AcquireMode::shared());
  settle(io);
  auto s2 = acquire_waiting("/t/q", Owner::agent("s2"), AcquireMode::shared());
  settle(io);
  EXPECT_FALSE(x->done || s1->done || s2->done);

  release(*held);
  // All three are woken in one pass; the front X reserves first and the S requests queue
  // again behind it.
  ASSERT_TRUE(x->done && x->value && *x->value);
  EXPECT_FALSE(s1->done || s2->done);
  release(**x->value);
  ASSERT_TRUE(s1->done && s2->done);
  EXPECT_TRUE(*s1->value && *s2->value);
  EXPECT_EQ(m->ownership("/t/q").size(), 2u);
}

TEST_F(LeaseManager, QueuedRequestTimesOutAndLeavesTheQueue) {
  const auto held = acquire("/t/w", Owner::agent("h"));
  ASSERT_TRUE(held);
  drain_kinds(*rx);
  auto waiting = runtime::testing::start(
      io, m->try_acquire_inner("/t/w", Owner::agent("b"), AcquireMode::exclusive(), std::nullopt,
                               true, 5s));
  settle(io);
  EXPECT_EQ(drain_kinds(*rx), std::vector<std::string>{"WaiterEnqueued"});
  clock.advance(5s);
  settle(io);
  ASSERT_TRUE(waiting->done && waiting->value && !*waiting->value);
  EXPECT_EQ(waiting->value->error().message(), "wait timed out after 5s");
  release(*held);
  EXPECT_TRUE(m->ownership("/t/w").empty());  // nobody was left queued to take it
}

TEST_F(LeaseManager, FullParentEvictsLeastRecentlyUsedIdleLeaseOfAnotherOwner) {
  provider->capacity_ = Capacity{2, std::nullopt, OnFull::evict_lru(true)};
  const auto old = acquire("/t/p/1", Owner::agent("b"));
  clock.advance(1s);
  const auto newer = acquire("/t/p/2", Owner::agent("b"));
  ASSERT_TRUE(old && newer);
  drain_kinds(*rx);

  ASSERT_TRUE(acquire("/t/p/3", Owner::agent("a")));
  EXPECT_FALSE(m->lease(*old));
  auto e = rx->try_receive();
  ASSERT_TRUE(e);
  const auto* revoked = std::get_if<events::Revoked>(&*e);
  ASSERT_NE(revoked, nullptr);
  EXPECT_EQ(revoked->reason, "evicted_lru");
  EXPECT_EQ(revoked->lease_id, *old);

  // Nothing evictable: the other owner's tab is in use, the rest are the requester's.
  auto use = m->begin_use(*newer);
  ASSERT_TRUE(use);
  const auto refused = acquire("/t/p/4", Owner::agent("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "capacity exhausted at per_parent: 2/2");
}

TEST_F(LeaseManager, PerOwnerLimitRejectsWithEvent) {
  provider->capacity_ = Capacity{std::nullopt, 1, OnFull::reject()};
  ASSERT_TRUE(acquire("/t/p/1", Owner::agent("a")));
  ASSERT_TRUE(acquire("/t/p/2", Owner::agent("b")));
  drain_kinds(*rx);
  const auto refused = acquire("/t/p/3", Owner::agent("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "capacity exhausted at per_owner: 1/1");
  EXPECT_EQ(drain_kinds(*rx), std::vector<std::string>{"CapacityRejected"});
}

TEST_F(LeaseManager, ReleaseAndRevokeCleanTheIndexes) {
  const auto tab = acquire("/t/c1/tabs/1", Owner::agent("a"));
  const auto c1 = acquire("/t/c1", Owner::agent("a"));
  const auto c10 = acquire("/t/c10", Owner::agent("a"));
  ASSERT_TRUE(tab && c1 && c10);
  drain_kinds(*rx);

  const auto revoked = drive(io, m->revoke_path("/t/c1", "client gone"));
  EXPECT_EQ(revoked.size(), 2u);
  EXPECT_TRUE(m->lease(*c10));
  EXPECT_EQ(drain_kinds(*rx), (std::vector<std::string>{"Revoked", "Revoked"}));
  EXPECT_EQ(provider->disposed.size(), 2u);

  release(*c10);
  release(*c10);  // a second release does nothing
  EXPECT_EQ(drain_kinds(*rx), std::vector<std::string>{"Released"});
  EXPECT_TRUE(m->list_all_leases().empty());
  EXPECT_TRUE(m->list_owned_by(Owner::agent("a")).empty());
  // The paths are free again, parent links included.
  provider->capacity_ = Capacity{1, std::nullopt, OnFull::reject()};
  EXPECT_TRUE(acquire("/t/c1/tabs/2", Owner::agent("b")));
}

TEST_F(LeaseManager, MergeMetadataKeepsKeyOrderOrReplaces) {
  const auto id = acquire("/t/m", Owner::agent("a"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(m->merge_metadata(*id, boost::json::object{{"adopted", true}, {"made", "x"}}));
  const auto md = m->lease(*id)->metadata.as_object();
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md.begin()->key(), "made");
  EXPECT_EQ(md.at("made"), "x");
  ASSERT_TRUE(m->merge_metadata(*id, "plain"));
  EXPECT_EQ(m->lease(*id)->metadata, "plain");
  EXPECT_FALSE(m->merge_metadata("lease_missing", 1));
}

TEST_F(LeaseManager, UseTokensTrackUseAndOutliveTheManagerHarmlessly) {
  const auto id = acquire("/t/u", Owner::agent("a"));
  ASSERT_TRUE(id);
  EXPECT_EQ(m->begin_use("lease_missing").error().kind, UseRefused::Kind::NotFound);
  drain_kinds(*rx);
  {
    auto use = m->begin_use(*id);
    ASSERT_TRUE(use);
    clock.advance(1900ms);
  }
  auto started = rx->try_receive();
  auto ended = rx->try_receive();
  ASSERT_TRUE(started && ended);
  EXPECT_EQ(std::get<events::UseEnded>(*ended).duration_ms, 1900u);
  // Re-armed from the end of the use.
  EXPECT_EQ(*m->lease(*id)->expires_at, clock.now() + provider->ttl_);

  std::optional<UseToken> late(std::move(*m->begin_use(*id)));
  m.reset();
  late.reset();  // the manager is gone: nothing to do, nothing to crash
}

class LeaseExpiry : public LeaseManager {
 protected:
  void SetUp() override {
    loop = runtime::testing::start(io, runtime::run_until_cancelled(stop, m->background_loop()));
    settle(io);
  }
  void TearDown() override {
    stop.cancel();
    settle(io);
  }
  // Moves the clock and lets everything that became due run.
  void advance(Duration d) {
    clock.advance(d);
    settle(io);
  }
  runtime::CancellationToken stop;
  std::shared_ptr<runtime::testing::Pending<bool>> loop;
};

TEST_F(LeaseExpiry, IdleLeaseExpiresAndWakesWaiters) {
  const auto id = acquire("/t/e", Owner::agent("a"));
  ASSERT_TRUE(id);
  auto waiting = acquire_waiting("/t/e", Owner::agent("b"), AcquireMode::exclusive());
  settle(io);
  drain_kinds(*rx);
  advance(29s);
  EXPECT_TRUE(m->lease(*id));
  advance(2s);
  EXPECT_FALSE(m->lease(*id));
  EXPECT_EQ(provider->disposed, std::vector<std::string>{"/t/e"});
  ASSERT_TRUE(waiting->done && waiting->value && *waiting->value);
  // The waiter was woken before Expired was published; its own grant follows.
  EXPECT_EQ(drain_kinds(*rx), (std::vector<std::string>{"Expired", "Acquired"}));
}

TEST_F(LeaseExpiry, LeaseInUseIsExtendedAndPinnedLeaseNeverExpires) {
  const auto busy = acquire("/t/busy", Owner::agent("a"));
  const auto pinned = acquire("/t/pinned", Owner::agent("a"));
  ASSERT_TRUE(busy && pinned);
  ASSERT_TRUE(m->pin(*pinned));
  {
    // Ending a use of the pinned lease arms no new deadline: the pin removed its ttl.
    auto use = m->begin_use(*pinned);
  }
  EXPECT_FALSE(m->lease(*pinned)->expires_at);
  std::optional<UseToken> use(std::move(*m->begin_use(*busy)));
  advance(31s);
  EXPECT_TRUE(m->lease(*busy));
  EXPECT_EQ(*m->lease(*busy)->expires_at, clock.now() + provider->ttl_);
  use.reset();
  advance(31s);
  EXPECT_FALSE(m->lease(*busy));
  advance(10min);
  EXPECT_TRUE(m->lease(*pinned));
  EXPECT_EQ(m->pin("lease_missing").error().kind, RenewError::Kind::NotFound);
}

TEST_F(LeaseExpiry, HangingProviderDoesNotStallExpiryOfOthers) {
  auto slow = std::make_shared<TestProvider>("/slow/**");
  slow->hang_dispose = true;
  m = ResourceManager::with_providers({slow, provider}, clock);
  rx.emplace(m->subscribe());
  stop.cancel();
  settle(io);
  stop = runtime::CancellationToken();
  SetUp();

  const auto stuck = acquire("/slow/a", Owner::agent("a"));
  clock.advance(1s);
  const auto later = acquire("/t/b", Owner::agent("a"));
  ASSERT_TRUE(stuck && later);
  drain_kinds(*rx);
  advance(31s);  // both due; the slow dispose holds the loop for its bound
  EXPECT_FALSE(m->lease(*stuck));
  advance(kDisposeBound);
  EXPECT_FALSE(m->lease(*later));
  EXPECT_EQ(provider->disposed, std::vector<std::string>{"/t/b"});
  EXPECT_EQ(drain_kinds(*rx), (std::vector<std::string>{"Expired", "Expired"}));
}

TEST_F(LeaseManager, OwnerDeathSweepsEveryLeaseAtOnce) {
  for (const char* p : {"/t/d1", "/t/d2", "/other/d3"}) ASSERT_TRUE(acquire(p, Owner::agent("gone")));
  ASSERT_TRUE(acquire("/t/keep", Owner::agent("alive")));
  auto waiting = acquire_waiting("/t/d1", Owner::agent("alive"), AcquireMode::exclusive());
  settle(io);
  drain_kinds(*rx);

  drive(io, m->on_owner_died(Owner::agent("gone")));
  const auto kinds = drain_kinds(*rx);
  ASSERT_EQ(kinds.size(), 6u);
  EXPECT_EQ(kinds.front(), "OwnerDeathGraceStarted");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "OwnerDeathSwept"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Released"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Acquired"), 1);  // the waiter's grant
  EXPECT_TRUE(m->list_owned_by(Owner::agent("gone")).empty());
  ASSERT_TRUE(waiting->done && *waiting->value);

  drive(io, m->on_owner_died(Owner::agent("nobody")));
  EXPECT_TRUE(drain_kinds(*rx).empty());
}

}  // namespace
}  // namespace nolva::resources
