#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/blocking.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::runtime {
namespace {

using testing::run;

asio::awaitable<void> blocking_call_here() {
  assert_not_on_io_thread("DbPool::get");
  co_return;
}

// Debug builds stop a blocking call made on an io thread; release builds let it pass.
TEST(Runtime, BlockingCallOnAnIoThreadAbortsOnlyInDebugBuilds) {
  assert_not_on_io_thread("DbPool::get");  // off the io threads nothing happens
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  rt.start();
  // Through blocking() the call is fine in every build.
  run(rt.executor(), blocking([] { assert_not_on_io_thread("DbPool::get"); }));
#ifdef NDEBUG
  run(rt.executor(), blocking_call_here());
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime own({.io_threads = 1, .blocking_threads = 1});
        own.start();
        run(own.executor(), blocking_call_here());
      },
      "DbPool::get called on an io thread");
#endif
}

TEST(Runtime, HonoursInjectedThreadCounts) {
  Runtime rt({.io_threads = 3, .blocking_threads = 5});
  EXPECT_EQ(rt.io_thread_count(), 3u);
  EXPECT_EQ(rt.blocking_thread_count(), 5u);
  Runtime defaults;
  EXPECT_GE(defaults.io_thread_count(), 1u);
  EXPECT_LE(defaults.io_thread_count(), 8u);
  EXPECT_GE(defaults.blocking_thread_count(), 8u);
}

TEST(Runtime, BlockingWorkRunsOffTheIoThreadsAndResumesOnThem) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  rt.start();
  EXPECT_FALSE(on_io_thread());
  struct Seen {
    bool before, inside, after;
    std::thread::id worker;
  };
  Seen seen = run(rt.executor(), [&]() -> asio::awaitable<Seen> {
    Seen s{};
    s.before = on_io_thread();
    s.inside = co_await blocking([&] {
      s.worker = std::this_thread::get_id();
      return on_io_thread();
    });
    s.after = on_io_thread();
    co_return s;
  }());
  EXPECT_TRUE(seen.before);
  EXPECT_FALSE(seen.inside);
  EXPECT_TRUE(seen.after);
  EXPECT_NE(seen.worker, std::this_thread::get_id());
}

TEST(Runtime, BlockingWorkPassesValuesAndExceptionsBack) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  rt.start();
  int counter = 0;
  run(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await blocking([&] { counter = 41; });  // void result
    counter += co_await blocking([] { return 1; });
    std::string what;
    try {
      co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "disk on fire");
    EXPECT_TRUE(on_io_thread());
  }());
  EXPECT_EQ(counter, 42);
}

TEST(Runtime, BlockingWithValueCapturesAsNamedAwaitable) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  rt.start();
  auto shared = std::make_shared<std::string>("payload");
  std::size_t length =
      run(rt.executor(), [](std::shared_ptr<std::string> s) -> asio::awaitable<std::size_t> {
        auto op = blocking([s] { return s->size(); });
        co_return co_await std::move(op);
      }(shared));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(shared.use_count(), 1);  // every copy released exactly once
}

TEST(Runtime, BlockingUsesTheCallingRuntimesPool) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  rt.start();
  EXPECT_TRUE(run(rt.executor(), [&]() -> asio::awaitable<bool> {
    co_return co_await blocking([&] { return rt.blocking_executor().running_in_this_thread(); });
  }()));
}

TEST(Runtime, SpawnReportsAnEscapedException) {
  std::atomic<bool> reported{false};
  std::string task, what;
  auto previous = set_task_failure_handler([&](std::string_view t, std::exception_ptr e) {
    task = t;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
    reported = true;
  });
  {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    rt.start();
    spawn(
        rt.executor(),
        []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        }(),
        "exploder");
    EXPECT_TRUE(nolva::testing::wait_until([&] { return reported.load(); }));
  }
  set_task_failure_handler(previous);
  EXPECT_EQ(task, "exploder");
  EXPECT_EQ(what, "boom");
}

TEST(Runtime, GlobalIsCreatedOnDemandAndCanBeShutDown) {
  Runtime& g = global();
  EXPECT_EQ(&g, &global());
  EXPECT_EQ(run(g.executor(),
                []() -> asio::awaitable<int> {
                  EXPECT_TRUE(on_io_thread());
                  EXPECT_EQ(&current_or_global(), Runtime::current());
                  co_return co_await blocking([] { return 7; });
                }()),
            7);
  shutdown_global();
  EXPECT_EQ(run(global().executor(), []() -> asio::awaitable<int> { co_return 8; }()), 8);
  shutdown_global();
}

TEST(Runtime, DestroyingARuntimeReleasesSuspendedCoroutines) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    rt.start();
    std::atomic<bool> parked{false};
    spawn(
        rt.executor(),
        [](std::shared_ptr<int> held, std::atomic<bool>& parked) -> asio::awaitable<void> {
          asio::steady_timer forever(co_await asio::this_coro::executor,
                                     std::chrono::hours(24 * 365));
          parked = true;
          co_await forever.async_wait(asio::use_awaitable);
        }(std::move(alive), parked),
        "sleeper");
    ASSERT_TRUE(nolva::testing::wait_until([&] { return parked.load(); }));
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace nolva::runtime
