#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support.hpp"

namespace nolva::runtime {
namespace {

using testing::settle;
using testing::start;

TEST(Broadcast, ReceiverTooFarBehindIsToldTheLagAndResumesAtTheOldestRetained) {
  Broadcast<int> hub(4);
  auto rx = hub.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hub.send(i), 1u);

  auto first = rx.try_receive();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, RecvError::Kind::lagged);
  EXPECT_EQ(first.error().lagged, 6u);
  for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.try_receive(), want);
  EXPECT_EQ(rx.try_receive().error().kind, RecvError::Kind::empty);

  // Lag is counted per receiver: one that kept up never hears of it.
  auto keeper = hub.subscribe();
  for (int i = 10; i < 14; ++i) {
    hub.send(i);
    EXPECT_EQ(keeper.try_receive(), i);
  }
  EXPECT_EQ(rx.try_receive(), 10);
}

TEST(Broadcast, EveryParkedReceiverGetsEachMessageInOrder) {
  asio::io_context io;
  Broadcast<std::string> hub(8);
  std::vector<std::vector<std::string>> got(3);
  std::vector<std::shared_ptr<testing::Pending<bool>>> readers;
  for (auto& sink : got) {
    readers.push_back(start(io,
                            [](BroadcastReceiver<std::string> rx,
                               std::vector<std::string>& sink) -> asio::awaitable<void> {
                              while (true) {
                                auto m = co_await rx.receive();
                                if (!m) {
                                  EXPECT_EQ(m.error().kind, RecvError::Kind::closed);
                                  co_return;
                                }
                                sink.push_back(*m);
                              }
                            }(hub.subscribe(), sink)));
  }
  settle(io);
  EXPECT_EQ(hub.receiver_count(), 3u);
  hub.send("a");
  settle(io);
  hub.send("b");
  hub.send("c");
  hub.close();
  settle(io);
  for (auto& r : readers) EXPECT_TRUE(r->done);
  for (auto& sink : got) EXPECT_EQ(sink, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hub.receiver_count(), 0u);
  EXPECT_EQ(hub.send("late"), 0u);
}

TEST(Broadcast, ReceiversSeeOnlyLaterMessagesAndTheLastHandleCloses) {
  asio::io_context io;
  auto hub = std::make_unique<Broadcast<int>>(4);
  hub->send(1);
  auto rx = hub->subscribe();
  auto copy = *hub;  // a second handle keeps it open
  hub->send(2);
  hub.reset();
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive().error().kind, RecvError::Kind::empty);

  auto waiting = start(io, rx.receive());
  settle(io);
  EXPECT_FALSE(waiting->done);
  { auto gone = std::move(copy); }
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value->error().kind, RecvError::Kind::closed);
}

}  // namespace
}  // namespace nolva::runtime
