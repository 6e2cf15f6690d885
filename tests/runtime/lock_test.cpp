#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/semaphore.hpp"
#include "support.hpp"

namespace nolva::runtime {
namespace {

using testing::run;
using testing::settle;
using testing::start;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  rt.start();
  AsyncMutex mu;
  std::atomic<int> inside{0}, overlaps{0};
  long counter = 0;  // deliberately unsynchronised: the mutex is the only guard
  constexpr int kTasks = 16, kRounds = 200;
  run(rt.executor(), [&]() -> asio::awaitable<void> {
    Channel<int> done(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      spawn(
          co_await asio::this_coro::executor,
          [](AsyncMutex& mu, std::atomic<int>& inside, std::atomic<int>& overlaps, long& counter,
             Channel<int> done) -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto guard = co_await mu.lock();
              if (inside.fetch_add(1) != 0) ++overlaps;
              long seen = counter;
              co_await yield();  // let others run while the lock is held
              counter = seen + 1;
              inside.fetch_sub(1);
            }
            co_await done.send(1);
          }(mu, inside, overlaps, counter, done),
          "locker");
    }
    for (int t = 0; t < kTasks; ++t) co_await done.receive();
  }());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

TEST(AsyncMutex, CancelledRaceReleasesTheGuardItHeld) {
  asio::io_context io;
  AsyncMutex mu;
  Channel<int> never(1);
  CancellationToken token;
  auto race = start(
      io,
      run_until_cancelled(token, [](AsyncMutex& mu, Channel<int> never) -> asio::awaitable<int> {
        auto guard = co_await mu.lock();
        auto item = co_await never.receive();  // parks while holding the guard
        co_return item.value_or(0);
      }(mu, never)));
  settle(io);
  ASSERT_FALSE(race->done);
  EXPECT_FALSE(mu.try_lock().has_value());  // the racing work holds it

  token.cancel();
  settle(io);
  ASSERT_TRUE(race->done);
  EXPECT_EQ(*race->value, std::nullopt);
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndQueuedWriterBlocksNewReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);  // readers share

  auto writer = start(io, lock.write());
  settle(io);
  EXPECT_FALSE(writer->done);  // held off by the readers

  // A reader arriving after the writer queues behind it: writers are not starved.
  EXPECT_FALSE(lock.try_read().has_value());
  auto late_reader = start(io, lock.read());
  settle(io);
  EXPECT_FALSE(late_reader->done);

  r1.reset();
  settle(io);
  EXPECT_FALSE(writer->done);
  r2.reset();
  settle(io);
  ASSERT_TRUE(writer->done);
  EXPECT_FALSE(late_reader->done);  // the writer excludes readers
  EXPECT_FALSE(lock.try_write().has_value());

  writer->value.reset();  // drops the write guard
  settle(io);
  EXPECT_TRUE(late_reader->done);
}

TEST(Semaphore, CancelledRequestAtTheHeadLetsTheOnesBehindThrough) {
  asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  CancellationToken token;
  auto writer = start(io, run_until_cancelled(token, lock.write()));
  settle(io);
  auto second_reader = start(io, lock.read());
  settle(io);
  EXPECT_FALSE(second_reader->done);  // queued behind the writer

  token.cancel();
  settle(io);
  EXPECT_EQ(*writer->value, std::nullopt);
  EXPECT_TRUE(second_reader->done);
}

TEST(Semaphore, GrantsInArrivalOrderAndValidatesRequests) {
  asio::io_context io;
  Semaphore sem(3);
  std::vector<int> order;
  auto big = sem.try_acquire(3);
  ASSERT_TRUE(big);
  std::vector<std::shared_ptr<testing::Pending<bool>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(
        start(io, [](Semaphore& sem, std::vector<int>& order, int i) -> asio::awaitable<void> {
          auto p = co_await sem.acquire(i == 1 ? 3 : 1);
          order.push_back(i);
        }(sem, order, i)));
  }
  settle(io);
  big.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_THROW((void)sem.acquire(4), std::invalid_argument);
  EXPECT_FALSE(sem.try_acquire(0).has_value());
}

}  // namespace
}  // namespace nolva::runtime
