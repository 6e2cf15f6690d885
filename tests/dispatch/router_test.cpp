#include <gtest/gtest.h>

#include "dispatch/fixture.hpp"
#include "dispatch/router.hpp"

namespace nolva::dispatch {
namespace {

using testing::DispatchDbs;
using testing::run;
using testing::task_of;

DispatchSubscription sub(std::vector<std::string> types,
                         RoutingStrategy strategy = RoutingStrategy::Broadcast) {
  DispatchSubscription s;
  s.task_types = std::move(types);
  s.routing_strategy = strategy;
  return s;
}

TEST(DispatchSubscriptionTest, TypePatterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string type;
    bool match;
  } cases[] = {
      {{"message.*"}, "message", false},      {{"message.*"}, "message.received", true},
      {{"message"}, "message.received", true}, {{"*"}, "", true},
      {{"message.*.*"}, "message.a.b", true},  {{}, "message", false},
      {{"messages"}, "message.received", false}, {{"msg*"}, "msg*.x", true},
      {{"msg*"}, "msgx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sub(c.patterns).matches_type(c.type), c.match) << c.type;
  }
}

TEST(DispatchSubscriptionTest, Filter) {
  DispatchFilter f;
  f.keywords = std::vector<std::string>{"Refund"};
  f.min_rating = 3;
  f.exclude_human_active = true;
  auto with = [](boost::json::object data) {
    auto t = task_of("message.received");
    t.data = std::move(data);
    return t;
  };
  EXPECT_TRUE(f.matches(with({{"content", "I WANT A REFUND"}})));
  EXPECT_FALSE(f.matches(with({{"content", "hello"}})));
  EXPECT_TRUE(f.matches(with({{"content", 5}})));
  EXPECT_TRUE(f.matches(with({{"rating", 3}})));
  EXPECT_FALSE(f.matches(with({{"rating", 2.5}})));
  EXPECT_TRUE(f.matches(with({{"rating", "2"}})));
  EXPECT_FALSE(f.matches(with({{"human_active", true}})));
  EXPECT_TRUE(f.matches(with({{"human_active", "true"}})));
  DispatchFilter convs;
  convs.conversation_ids = std::vector<std::string>{};
  EXPECT_TRUE(convs.matches(task_of("a")));
  EXPECT_FALSE(convs.matches(task_of("a").with_conversation("c1")));
}

class Router : public ::testing::Test {
 protected:
  DispatchDbs dbs;
  std::shared_ptr<DispatchQueueStore> store = std::make_shared<DispatchQueueStore>(dbs.queue);
  std::shared_ptr<DispatchTracker> tracker = std::make_shared<DispatchTracker>(dbs.queue, nullptr);
  DispatchRouter router{store, tracker};

  RouteOutcome route(const DispatchTask& t) { return run(router.route(t)); }
  DispatchTask stored(std::string type, DispatchSource src = DispatchSource::Websocket) {
    auto t = task_of(std::move(type), src);
    store->enqueue(t);
    return t;
  }
};

TEST_F(Router, LanesAndNoSubscriber) {
  auto inbox = PriorityInbox::with_capacities(4, 4, 4);
  router.register_subscriber("a", sub({"*"}), inbox);
  EXPECT_EQ(route(stored("x", DispatchSource::Internal)).status, RouteStatus::NoSubscriber);
  auto t = stored("x");
  auto out = route(t);
  EXPECT_EQ(out.status, RouteStatus::Delivered);
  EXPECT_EQ(out.agents, std::vector<std::string>{"a"});
  EXPECT_EQ(store->get(t.id)->state, "claimed");
  EXPECT_EQ(store->get(t.id)->agent_id, "a");
  EXPECT_EQ(inbox.try_take()->id, t.id);
}

TEST_F(Router, DuplicateIdIsDebouncedAndKeepsTheRow) {
  auto inbox = PriorityInbox::with_capacities(4, 4, 4);
  router.register_subscriber("a", sub({"*"}), inbox);
  auto t = stored("x");
  EXPECT_EQ(route(t).status, RouteStatus::Delivered);
  auto again = route(t);
  EXPECT_EQ(again.status, RouteStatus::Debounced);
  EXPECT_TRUE(again.keep_row);
  // A re-send let through the dedup still cannot claim a row another copy holds.
  router.forget(t.id);
  auto lost = route(t);
  EXPECT_EQ(lost.status, RouteStatus::Debounced);
  EXPECT_TRUE(lost.keep_row);
  EXPECT_TRUE(inbox.try_take());
  EXPECT_FALSE(inbox.try_take());
}

TEST_F(Router, FullInboxDoesNotStallOthersAndLeavesTheRowPending) {
  auto full = PriorityInbox::with_capacities(1, 1, 1);
  auto free = PriorityInbox::with_capacities(8, 8, 8);
  router.register_subscriber("slow", sub({"slow.*"}), full);
  router.register_subscriber("fast", sub({"fast.*"}), free);
  EXPECT_EQ(route(stored("slow.a")).status, RouteStatus::Delivered);
  auto blocked = stored("slow.b");
  auto out = route(blocked);
  EXPECT_EQ(out.status, RouteStatus::ConcurrencyFull);
  EXPECT_TRUE(out.keep_row);
  const auto row = store->get(blocked.id);
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->attempt, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(route(stored("fast.x")).status, RouteStatus::Delivered);
}

TEST_F(Router, BroadcastForksAndRoundRobinRotates) {
  std::vector<PriorityInbox> inboxes;
  for (const char* a : {"A", "B", "C"}) {
    inboxes.push_back(PriorityInbox::with_capacities(8, 8, 8));
    router.register_subscriber(a, sub({"b.*"}), inboxes.back());
    router.register_subscriber(a, sub({"rr.*"}, RoutingStrategy::RoundRobin), inboxes.back());
  }
  auto t = stored("b.x");
  auto out = route(t);
  EXPECT_EQ(out.agents, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(store->get(t.id)->state, "forked");
  EXPECT_EQ(store->list_children_of(t.id).size(), 3u);
  const char* names[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    auto child = inboxes[i].try_take();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->targeted_agent, names[i]);
    EXPECT_EQ(child->causation_id, t.id);
  }
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(route(stored("rr.x")).agents.at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "A"}));
}

TEST_F(Router, ClosedRouterDeliversNothing) {
  auto inbox = PriorityInbox::with_capacities(4, 4, 4);
  router.register_subscriber("a", sub({"*"}), inbox);
  router.close();
  router.register_subscriber("b", sub({"*"}), inbox);
  EXPECT_EQ(route(stored("x")).status, RouteStatus::NoSubscriber);
  EXPECT_FALSE(inbox.try_take());
}

}  // namespace
}  // namespace nolva::dispatch
