#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/ticker.hpp"
#include "support.hpp"

namespace nolva::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;

TEST(IntervalTicker, FirstTickIsImmediateAndMissedTicksArriveBackToBack) {
  asio::io_context io;
  ManualClock clock;
  const auto t0 = clock.now();
  IntervalTicker ticker(10ms, clock);
  std::vector<Clock::time_point> ticks;
  auto loop = start(
      io,
      [](IntervalTicker& ticker, std::vector<Clock::time_point>& ticks) -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) ticks.push_back(co_await ticker.tick());
      }(ticker, ticks));

  settle(io);
  ASSERT_EQ(ticks, (std::vector<Clock::time_point>{t0}));
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(9ms);
  settle(io);
  EXPECT_EQ(ticks.size(), 1u);  // not due yet

  clock.advance(26ms);  // now t0+35: ticks at +10, +20, +30 were due
  settle(io);
  EXPECT_EQ(ticks, (std::vector<Clock::time_point>{t0, t0 + 10ms, t0 + 20ms, t0 + 30ms}));
  EXPECT_EQ(clock.sleepers(), 1u);  // caught up, waiting for +40

  clock.advance(5ms);
  settle(io);
  EXPECT_EQ(ticks.back(), t0 + 40ms);
}

TEST(IntervalTicker, ResetDropsTheBacklog) {
  asio::io_context io;
  ManualClock clock;
  IntervalTicker ticker(10ms, clock);
  clock.advance(100ms);
  ticker.reset();
  auto tick = start(io, ticker.tick());
  settle(io);
  EXPECT_FALSE(tick->done);
  clock.advance(10ms);
  settle(io);
  EXPECT_EQ(*tick->value, clock.now());
}

asio::awaitable<int> answer_after(Channel<int> gate) {
  auto v = co_await gate.receive();
  co_return v.value_or(-1);
}

asio::awaitable<int> fail_after(Channel<int> gate) {
  co_await gate.receive();
  throw std::runtime_error("work failed");
}

TEST(Race, WorkThatFinishesFirstGivesItsResult) {
  asio::io_context io;
  CancellationToken token;
  Channel<int> gate(1);
  auto race = start(io, run_until_cancelled(token, answer_after(gate)));
  settle(io);
  gate.try_send(42);
  settle(io);
  EXPECT_EQ(*race->value, 42);
  EXPECT_FALSE(token.is_cancelled());
}

TEST(Race, WorkFailureEndsTheRaceWithoutWaitingForTheToken) {
  asio::io_context io;
  CancellationToken token;  // never cancelled
  Channel<int> gate(1);
  auto race = start(io, run_until_cancelled(token, fail_after(gate)));
  settle(io);
  gate.try_send(1);
  settle(io);
  ASSERT_TRUE(race->done);
  ASSERT_TRUE(race->error);
  EXPECT_THROW(std::rethrow_exception(race->error), std::runtime_error);
}

TEST(Race, AlreadyCancelledTokenWinsAndVoidWorkReportsFalse) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  Channel<int> never(1);
  auto race = start(io, run_until_cancelled(token, [](Channel<int> ch) -> asio::awaitable<void> {
                      co_await ch.receive();
                    }(never)));
  settle(io);
  EXPECT_EQ(race->value, false);
}

TEST(Race, WithTimeoutOnAManualClock) {
  asio::io_context io;
  ManualClock clock;
  Channel<int> gate(1);
  auto slow = start(io, with_timeout(50ms, answer_after(gate), clock));
  settle(io);
  clock.advance(49ms);
  settle(io);
  EXPECT_FALSE(slow->done);
  clock.advance(1ms);
  settle(io);
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(*slow->value, std::nullopt);
  EXPECT_EQ(clock.sleepers(), 0u);

  auto quick = start(io, with_timeout(50ms, answer_after(gate), clock));
  settle(io);
  gate.try_send(7);
  settle(io);
  EXPECT_EQ(*quick->value, 7);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled, not left behind
}

// Sets `released` when the coroutine holding it ends, however it ends.
struct Held {
  bool* released;
  ~Held() { *released = true; }
};

asio::awaitable<int> hold_until(Channel<int> gate, bool* released) {
  Held held{released};
  auto v = co_await gate.receive();
  co_return v.value_or(-1);
}

asio::awaitable<void> stop_after(Channel<int> gate, bool fail) {
  co_await gate.receive();
  if (fail) throw std::runtime_error("stop failed");
}

TEST(FirstOf, TheStopSideWinningCancelsAndAwaitsTheWork) {
  struct Case {
    const char* name;
    bool stop_fails;
  };
  for (const Case c : {Case{"stop completes", false}, Case{"stop throws", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Channel<int> work_gate(1);
    Channel<int> stop_gate(1);
    bool released = false;
    bool released_when_race_ended = false;
    auto race = start(io,
                      [](Channel<int> work_gate, Channel<int> stop_gate, bool fail, bool* released,
                         bool* seen) -> asio::awaitable<std::optional<int>> {
                        // Looks when the race has ended, by return or by exception.
                        struct Look {
                          bool* released;
                          bool* seen;
                          ~Look() { *seen = *released; }
                        } look{released, seen};
                        auto raced =
                            first_of(hold_until(work_gate, released), stop_after(stop_gate, fail));
                        co_return co_await std::move(raced);
                      }(work_gate, stop_gate, c.stop_fails, &released, &released_when_race_ended));
    settle(io);
    EXPECT_FALSE(race->done);
    stop_gate.try_send(0);
    settle(io);
    ASSERT_TRUE(race->done);
    EXPECT_TRUE(released_when_race_ended);  // the loser was finished before the race returned
    if (c.stop_fails) {
      ASSERT_TRUE(race->error);
      EXPECT_THROW(std::rethrow_exception(race->error), std::runtime_error);
    } else {
      ASSERT_FALSE(race->error);
      EXPECT_EQ(*race->value, std::nullopt);
    }
  }
}

TEST(FirstOf, RacesWorkAgainstATokensWait) {
  asio::io_context io;
  CancellationToken token;
  Channel<int> gate(1);
  bool released = false;
  auto race = start(io, first_of(hold_until(gate, &released), token.child().cancelled()));
  settle(io);
  EXPECT_FALSE(race->done);
  token.cancel();  // reaches the wait through the child made (and dropped) above
  settle(io);
  ASSERT_TRUE(race->done);
  EXPECT_EQ(*race->value, std::nullopt);
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace nolva::runtime
