#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/race.hpp"
#include "support.hpp"

namespace nolva::runtime {
namespace {

using testing::run;
using testing::settle;
using testing::start;

TEST(Channel, FullChannelHoldsTheSenderUntilAReceiverMakesRoom) {
  asio::io_context io;
  Channel<int> ch(2);
  int sent = 0;
  auto sender = start(io, [](Channel<int> ch, int& sent) -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(co_await ch.send(i));
      ++sent;
    }
  }(ch, sent));
  settle(io);
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(sender->done);
  EXPECT_FALSE(ch.try_send(99));  // full: refused, not queued
  EXPECT_EQ(ch.size(), 2u);

  EXPECT_EQ(ch.try_receive(), 1);
  settle(io);
  EXPECT_TRUE(sender->done);
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedSendersWithFalseAndReceiversDrainFirst) {
  asio::io_context io;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  auto s1 = start(io, ch.send(2));
  auto s2 = start(io, ch.send(3));
  settle(io);
  ASSERT_FALSE(s1->done);
  ASSERT_FALSE(s2->done);

  ch.close();
  settle(io);
  ASSERT_TRUE(s1->done && s2->done);
  EXPECT_EQ(s1->value, false);
  EXPECT_EQ(s2->value, false);
  EXPECT_FALSE(ch.try_send(4));

  auto r1 = start(io, ch.receive());
  auto r2 = start(io, ch.receive());
  settle(io);
  ASSERT_TRUE(r1->done && r2->done);
  EXPECT_EQ(*r1->value, 1);  // accepted before the close: kept
  EXPECT_EQ(*r2->value, std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceivers) {
  asio::io_context io;
  Channel<int> ch(4);
  std::vector<std::shared_ptr<testing::Pending<std::optional<int>>>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(start(io, ch.receive()));
  settle(io);
  for (auto& r : receivers) ASSERT_FALSE(r->done);
  ch.close();
  settle(io);
  for (auto& r : receivers) {
    ASSERT_TRUE(r->done);
    EXPECT_EQ(*r->value, std::nullopt);
  }
}

TEST(Channel, CancelledBlockedSendDeliversNothing) {
  asio::io_context io;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  CancellationToken token;
  auto race = start(io, run_until_cancelled(token, ch.send(2)));
  settle(io);
  ASSERT_FALSE(race->done);
  token.cancel();
  settle(io);
  ASSERT_TRUE(race->done);
  EXPECT_EQ(*race->value, std::nullopt);
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  EXPECT_TRUE(ch.try_send(3));  // the cancelled sender left no trace in the queue
}

constexpr int kProducers = 8, kPerProducer = 4000, kConsumers = 4;

TEST(Channel, ManyProducersDeliverEveryItemExactlyOnceInPerProducerOrder) {
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  rt.start();
  Channel<int> ch(16);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> out_of_order{0};

  run(rt.executor(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> producers_done(kProducers);
    Channel<int> consumers_done(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      spawn(
          ex,
          [](Channel<int> ch, Channel<int> done, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i)
              EXPECT_TRUE(co_await ch.send(p * kPerProducer + i));
            co_await done.send(p);
          }(ch, producers_done, p),
          "producer");
    }
    for (int c = 0; c < kConsumers; ++c) {
      spawn(
          ex,
          [](Channel<int> ch, Channel<int> done, std::vector<std::atomic<int>>& seen,
             std::atomic<int>& out_of_order) -> asio::awaitable<void> {
            std::vector<int> last(kProducers, -1);
            while (auto item = co_await ch.receive()) {
              seen[*item].fetch_add(1);
              int p = *item / kPerProducer;
              if (*item <= last[p]) ++out_of_order;
              last[p] = *item;
            }
            co_await done.send(0);
          }(ch, consumers_done, seen, out_of_order),
          "consumer");
    }
    for (int p = 0; p < kProducers; ++p) co_await producers_done.receive();
    ch.close();
    for (int c = 0; c < kConsumers; ++c) co_await consumers_done.receive();
  }());

  int wrong = 0;
  for (auto& n : seen) wrong += n.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(out_of_order.load(), 0);
}

TEST(Channel, RejectsZeroCapacity) { EXPECT_THROW(Channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace nolva::runtime
