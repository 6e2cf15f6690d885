#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "app/resources_wiring.hpp"
#include "net/websocket.hpp"
#include "testing/ws_json.hpp"

namespace nolva::api::test {
namespace {

namespace res = nolva::resources;
using Socket = std::shared_ptr<net::WebSocket>;

// The process's leases behind the real API: the snapshot route and the /ws hub.
class ResourcesWiringTest : public ApiTest {
 protected:
  ResourcesWiringTest() {
    state_.auth = [] { return AuthView{true, "acc1"}; };
    state_.resources = [r = resources_] { return app::resources_view(r); };
    app::start_resource_tasks(resources_, state_.hub, stop_, runtime_.executor());
    start();
  }
  ~ResourcesWiringTest() override { stop_.cancel(); }

  Socket connect() {
    return run(net::ws_connect("ws://127.0.0.1:" + std::to_string(server_->port()) +
                               "/ws?token=" + token_));
  }
  boost::json::value next(const Socket& socket) {
    return testing::ws_next_json([this](auto aw) { return run(std::move(aw)); }, socket);
  }
  void ping(const Socket& socket) {
    testing::ws_send_json([this](auto aw) { run(std::move(aw)); }, socket,
                          boost::json::object{{"action", "ping"}});
    ASSERT_EQ(next(socket).at("type"), "pong");  // subscribed to "global" from here on
  }

  app::ProcessResources resources_ = app::make_process_resources();
  runtime::CancellationToken stop_;
};

TEST_F(ResourcesWiringTest, SnapshotShowsLiveLeasesAndEventsReachTheSocket) {
  auto socket = connect();
  ping(socket);

  const auto tab = res::paths::tab("c1", "7");
  auto id = run(resources_.manager->acquire(tab, res::Owner::agent("a1"),
                                            res::AcquireMode::exclusive()));
  ASSERT_TRUE(id);
  auto gate = resources_.gates->for_client("c1");
  auto guard = run(gate->enter_op(res::Owner::agent("a1")));

  const auto acquired = next(socket);
  EXPECT_EQ(acquired.at("type"), "ResourceEvent");
  const auto& payload = acquired.at("payload").as_object();
  EXPECT_EQ(payload.at("kind"), "Acquired");
  EXPECT_EQ(payload.at("lease_id").as_string(), *id);
  EXPECT_EQ(payload.at("path").as_string(), tab);
  EXPECT_EQ(payload.at("mode"), "X");

  auto snap = call("GET", "/api/resources/snapshot");
  ASSERT_EQ(snap.status, 200);
  const auto body = parse_body(snap).as_object();
  EXPECT_EQ(body.at("op_gates"),
            boost::json::parse(R"([{"client_id":"c1","in_flight":1,"x_holder_id":null}])"));
  ASSERT_EQ(body.at("lease_count"), 1);
  const auto& lease = body.at("leases").at(0).as_object();
  EXPECT_EQ(lease.at("lease_id").as_string(), *id);
  EXPECT_EQ(lease.at("owner"), boost::json::parse(R"({"kind":"agent","id":"a1"})"));
  EXPECT_EQ(lease.at("metadata"), boost::json::parse(R"({"kind":"tab","phase":"2a-stub"})"));
  const auto expires_in = lease.at("expires_in_ms").as_int64();
  EXPECT_GT(expires_in, 500'000);
  EXPECT_LE(expires_in, 600'000);

  run(resources_.manager->release(*id));
  const auto released = next(socket);
  EXPECT_EQ(released.at("payload").at("kind"), "Released");
  EXPECT_EQ(parse_body(call("GET", "/api/resources/snapshot")).at("lease_count"), 0);
}

}  // namespace
}  // namespace nolva::api::test
