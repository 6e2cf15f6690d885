#include <gtest/gtest.h>

#include <thread>

#include "resources/op_gate_registry.hpp"
#include "support.hpp"

namespace nolva::resources::op_gate {
namespace {

using testing::drive;
using testing::settle;

TEST(ClientOpGate, OperationsEnterTogetherAndBlockExclusive) {
  boost::asio::io_context io;
  auto gate = ClientOpGate::create();
  std::optional<OpGuard> a = drive(io, gate->enter_op(Owner::agent("a")));
  std::optional<OpGuard> b = drive(io, gate->enter_op(Owner::agent("b")));
  EXPECT_EQ(gate->in_flight(), 2u);
  EXPECT_FALSE(gate->try_enter_exclusive(Owner::system("recording:r1")));
  EXPECT_FALSE(gate->x_active());
  EXPECT_EQ(gate->in_flight(), 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(gate->in_flight(), 0u);
  EXPECT_TRUE(gate->try_enter_exclusive(Owner::system("recording:r1")));
}

TEST(ClientOpGate, ExclusiveHoldKeepsOthersOutButLetsItsOwnerIn) {
  boost::asio::io_context io;
  auto gate = ClientOpGate::create();
  const Owner rec = Owner::system("recording:r1");
  auto x = gate->try_enter_exclusive(rec);
  ASSERT_TRUE(x);
  auto waiting = runtime::testing::start(io, gate->enter_op(Owner::agent("a")));
  settle(io);
  EXPECT_FALSE(waiting->done);
  {
    auto own = drive(io, gate->enter_op(rec));  // the holder's own operation passes
    EXPECT_EQ(gate->in_flight(), 1u);
  }
  // A second hold with nothing inside replaces the holder; ending either reopens.
  auto y = gate->try_enter_exclusive(Owner::system("recording:r2"));
  ASSERT_TRUE(y);
  EXPECT_EQ(gate->x_holder(), Owner::system("recording:r2"));
  { auto gone = std::move(*x); }
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(gate->in_flight(), 1u);
}

TEST(ClientOpGate, OperationAndExclusiveNeverRunTogetherUnderContention) {
  runtime::Runtime rt(runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto gate = ClientOpGate::create();
  std::atomic<bool> overlap{false};
  std::atomic<bool> inside{false};  // an admitted operation is running
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      if (auto x = gate->try_enter_exclusive(Owner::system("recording"))) {
        if (inside) overlap = true;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto guard = runtime::testing::run(rt.executor(), gate->enter_op(Owner::agent("a")));
    inside = true;
    if (gate->x_holder()) overlap = true;
    inside = false;
  }
  stop = true;
  holder.join();
  EXPECT_FALSE(overlap);
}

TEST(OpGateRegistry, GatesPerClientAndSnapshot) {
  op_gate_registry::OpGateRegistry reg;
  boost::asio::io_context io;
  auto g1 = reg.for_client("c1");
  EXPECT_EQ(reg.for_client("c1"), g1);
  auto guard = drive(io, g1->enter_op(Owner::agent("a")));
  reg.for_client("c2");
  auto snap = reg.snapshot();
  std::sort(snap.begin(), snap.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "c1");
  EXPECT_EQ(snap[0].second.in_flight, 1u);
  EXPECT_FALSE(snap[0].second.x_holder_id);
  reg.remove("c1");
  reg.remove("nobody");
  auto fresh = reg.for_client("c1");
  EXPECT_NE(fresh, g1);
  EXPECT_EQ(fresh->in_flight(), 0u);
  EXPECT_EQ(g1->in_flight(), 1u);  // the old gate lives on with its guard

  // Concurrent first calls for one id share one gate.
  std::vector<std::shared_ptr<ClientOpGate>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = reg.for_client("new"); });
  for (auto& t : threads) t.join();
  for (const auto& g : seen) EXPECT_EQ(g, seen[0]);
}

}  // namespace
}  // namespace nolva::resources::op_gate
