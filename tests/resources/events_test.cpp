#include <gtest/gtest.h>

#include "resources/events.hpp"
#include "support.hpp"
#include "ws/manager.hpp"

namespace nolva::resources::events {
namespace {

namespace bj = boost::json;
using testing::settle;

std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(ResourceEventJson, MembersInFixedOrderWithShortModesAndOwners) {
  const Instant at{};
  const struct {
    ResourceEvent event;
    std::vector<std::string> keys;
  } cases[] = {
      {Acquired{"lease_1", "/browser/clients/c1/tabs/9", Owner::agent("a1"),
                AcquireMode::exclusive(), at},
       {"kind", "lease_id", "path", "owner", "mode", "at_unix_ms"}},
      {CapacityRejected{"/p", Owner::user("u1"), "per_owner", 10, 10, at},
       {"kind", "path", "owner", "scope", "current", "max", "at_unix_ms"}},
      {Conflict{"/p", Owner::system("recording:r1"), AcquireMode::counting(7), 1, at},
       {"kind", "path", "owner", "requested", "holder_count", "at_unix_ms"}},
      {UseEnded{"lease_1", 1900, at}, {"kind", "lease_id", "duration_ms", "at_unix_ms"}},
      {Renewed{"lease_1", std::nullopt}, {"kind", "lease_id", "at_unix_ms"}},
      {OwnerDeathSwept{Owner::agent("a"), at, 3},
       {"kind", "owner", "swept_lease_count", "at_unix_ms"}},
      {DeadlockBroken{"lease_9", {"/a", "/b"}}, {"kind", "victim", "cycle_paths", "at_unix_ms"}},
  };
  for (const auto& c : cases) {
    const bj::object o = event_to_json(c.event);
    EXPECT_EQ(keys(o), c.keys) << kind_of(c.event);
    EXPECT_EQ(o.at("kind").as_string(), kind_of(c.event));
    EXPECT_GT(o.at("at_unix_ms").as_int64(), 1'600'000'000'000);
  }
  const auto acquired = event_to_json(cases[0].event);
  EXPECT_EQ(acquired.at("mode"), "X");
  EXPECT_EQ(acquired.at("owner"), (bj::object{{"kind", "agent"}, {"id", "a1"}}));
  EXPECT_EQ(event_to_json(cases[1].event).at("owner"), (bj::object{{"kind", "user"}, {"id", "u1"}}));
  const auto conflict = event_to_json(cases[2].event);
  EXPECT_EQ(conflict.at("requested"), "C");
  EXPECT_EQ(keys(conflict.at("owner").as_object()), (std::vector<std::string>{"kind", "reason"}));
}

TEST(ResourceEventBridge, ForwardsToGlobalAndSurvivesLag) {
  boost::asio::io_context io;
  EventStream stream(kEventCapacity);
  ws::WsManager hub;
  auto ui = hub.subscribe("global");
  runtime::CancellationToken token;
  auto task = runtime::testing::start(io, forward_to_ui(stream.subscribe(), token, hub));
  settle(io);

  stream.send(Released{"lease_1", {}});
  settle(io);
  auto got = ui.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), "ResourceEvent");
  EXPECT_EQ(got->payload()->at("kind"), "Released");

  // More than the stream holds while the bridge is not running: it is told of the loss
  // and carries on with what is left.
  for (int i = 0; i < 1100; ++i) stream.send(Expired{"lease_" + std::to_string(i), {}});
  settle(io);
  EXPECT_FALSE(task->done);
  for (auto r = ui.try_receive(); r || r.error().kind != runtime::RecvError::Kind::empty;
       r = ui.try_receive()) {
  }
  stream.send(Released{"after-lag", {}});
  settle(io);
  got = ui.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload()->at("lease_id"), "after-lag");

  token.cancel();
  settle(io);
  EXPECT_TRUE(task->done);
}

}  // namespace
}  // namespace nolva::resources::events
