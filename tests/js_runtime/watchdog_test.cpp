#include "nolva-js-runtime/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/temp_dir.hpp"

namespace nolva::js {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, FiresOncePerExpiredRunAndNeverForADisarmedOne) {
  std::atomic<int> fired{0};
  Watchdog watchdog([&] { ++fired; });

  const auto quick = watchdog.arm(1h);
  EXPECT_FALSE(watchdog.disarm(quick));

  const auto slow = watchdog.arm(1ms);
  ASSERT_TRUE(testing::wait_until([&] { return fired.load() == 1; }));
  EXPECT_TRUE(watchdog.disarm(slow));
  // A stale token has no effect on a later run.
  const auto later = watchdog.arm(1h);
  EXPECT_FALSE(watchdog.disarm(slow));
  EXPECT_FALSE(watchdog.disarm(later));
  EXPECT_EQ(fired.load(), 1);
}

TEST(Watchdog, ReplacingAnArmedRunRetiresItsToken) {
  std::atomic<int> fired{0};
  Watchdog watchdog([&] { ++fired; });
  const auto first = watchdog.arm(1ms);
  ASSERT_TRUE(testing::wait_until([&] { return fired.load() == 1; }));
  const auto second = watchdog.arm(1h);
  EXPECT_FALSE(watchdog.disarm(first));
  EXPECT_FALSE(watchdog.disarm(second));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace nolva::js
