#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

namespace nolva::runtime {
namespace {

using testing::settle;
using testing::start;

TEST(OneShot, DeliversTheValueToAParkedReceiver) {
  asio::io_context io;
  auto [tx, rx] = oneshot<std::string>();
  auto got = start(io, rx.receive());
  settle(io);
  EXPECT_FALSE(got->done);
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  settle(io);
  EXPECT_EQ(*got->value, "done");
}

TEST(OneShot, DroppedSenderWakesTheReceiverWithNothing) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  auto got = start(io, rx.receive());
  settle(io);
  { auto gone = std::move(tx); }
  settle(io);
  ASSERT_TRUE(got->done);
  EXPECT_EQ(*got->value, std::nullopt);
}

TEST(OneShot, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Watch, ChangedCoalescesToTheLatestValueAndEndsOnClose) {
  asio::io_context io;
  Watch<int> w(0);
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());

  auto changed = start(io, rx.changed());
  settle(io);
  EXPECT_FALSE(changed->done);
  w.send(1);
  w.send(2);
  w.modify([](int& v) { v += 40; });
  settle(io);
  EXPECT_EQ(changed->value, true);
  EXPECT_EQ(rx.borrow(), 42);
  EXPECT_FALSE(rx.has_changed());  // changed() marked the newest version seen

  auto after_close = start(io, rx.changed());
  settle(io);
  w.close();
  settle(io);
  EXPECT_EQ(after_close->value, false);
  EXPECT_EQ(w.borrow(), 42);
}

TEST(Watch, UnseenValueIsReportedEvenAfterClose) {
  asio::io_context io;
  auto w = std::make_unique<Watch<int>>(0);
  auto rx = w->subscribe();
  w->send(5);
  w.reset();  // last handle: closes
  auto first = start(io, rx.changed());
  settle(io);
  EXPECT_EQ(first->value, true);
  EXPECT_EQ(rx.borrow_and_update(), 5);
  auto second = start(io, rx.changed());
  settle(io);
  EXPECT_EQ(second->value, false);
}

}  // namespace
}  // namespace nolva::runtime
