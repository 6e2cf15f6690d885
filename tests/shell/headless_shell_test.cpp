#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nolva::shell {
namespace {

TEST(HeadlessShell, MainThreadTasksRunInOrderOnTheShellsOwnThread) {
  HeadlessShell shell;
  EXPECT_FALSE(shell.on_main_thread());
  std::vector<int> order;  // touched only by the main thread until wait_main_idle returns
  std::vector<bool> on_main;
  std::vector<std::thread::id> threads;
  // Holds the main thread until the three tasks are queued, so the nested one comes last.
  std::atomic<bool> queued{false};
  ASSERT_TRUE(shell.run_on_main([&] {
    while (!queued.load()) std::this_thread::yield();
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shell.run_on_main([&, i] {
      order.push_back(i);
      on_main.push_back(shell.on_main_thread());
      threads.push_back(std::this_thread::get_id());
      if (i == 0) {
        // A task that posts another: it runs after those already queued.
        (void)shell.run_on_main([&] { order.push_back(9); });
        EXPECT_FALSE(shell.wait_main_idle());  // the main thread cannot wait for itself
      }
    }));
  }
  queued = true;
  ASSERT_TRUE(shell.wait_main_idle());
  ASSERT_TRUE(shell.wait_main_idle());  // the nested task was queued before this call
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[2]);
}

TEST(HeadlessShell, RunOnMainReturnsBeforeTheTaskRuns) {
  HeadlessShell shell;
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  ASSERT_TRUE(shell.run_on_main([&] {
    while (!release.load()) std::this_thread::yield();
    ran = true;
  }));
  EXPECT_FALSE(ran.load());  // the caller was not blocked by the task
  release = true;
  ASSERT_TRUE(shell.wait_main_idle());
  EXPECT_TRUE(ran.load());
}

TEST(HeadlessShell, AFailingMainThreadRefusesTasks) {
  HeadlessShell shell;
  shell.fail_run_on_main = true;
  const auto r = shell.run_on_main([] { ADD_FAILURE() << "must not run"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "event loop is not running");
}

}  // namespace
}  // namespace nolva::shell
