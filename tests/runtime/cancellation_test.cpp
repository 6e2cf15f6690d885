#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.hpp"

namespace nolva::runtime {
namespace {

using testing::settle;
using testing::start;

TEST(CancellationToken, PropagatesDownTheTreeOnly) {
  struct Case {
    const char* cancel;  // which token is cancelled
    bool root, child, grandchild, sibling;
  };
  const Case cases[] = {
      {"root", true, true, true, true},
      {"child", false, true, true, false},
      {"grandchild", false, false, true, false},
      {"sibling", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel);
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();
    const std::string which = c.cancel;
    (which == "root"      ? root
     : which == "child"   ? child
     : which == "sibling" ? sibling
                          : grandchild)
        .cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(child.is_cancelled(), c.child);
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
    EXPECT_EQ(sibling.is_cancelled(), c.sibling);
  }
}

TEST(CancellationToken, ChildOfACancelledTokenStartsCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, ChildOutlivingItsParentHandleStillFollowsIt) {
  CancellationToken keep;
  CancellationToken child;
  {
    CancellationToken parent;
    child = parent.child();
    keep = parent;
  }
  keep.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CancelledWakesWaitersOnParentCancel) {
  asio::io_context io;
  CancellationToken root;
  auto child = root.child();
  auto on_child = start(io, child.cancelled());
  auto on_root = start(io, root.cancelled());
  settle(io);
  EXPECT_FALSE(on_child->done || on_root->done);
  root.cancel();
  settle(io);
  EXPECT_TRUE(on_child->done && !on_child->error);
  EXPECT_TRUE(on_root->done && !on_root->error);
  auto late = start(io, root.cancelled());
  settle(io);
  EXPECT_TRUE(late->done);
}

TEST(CancellationToken, RegistrationRunsOnceAndNotAfterItIsDropped) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto reg = token.on_cancel([&] { ++kept; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int immediate = 0;
  auto late = token.on_cancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(CancellationToken, CancelFromAnotherThreadWakesAWaiter) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  rt.start();
  CancellationToken token;
  std::thread canceller([token] { token.cancel(); });
  testing::run(rt.executor(), token.cancelled());
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, AWaitOutlivesTheHandleItWasMadeFrom) {
  asio::io_context io;
  CancellationToken keep;
  std::shared_ptr<testing::Pending<bool>> waiting;
  {
    const CancellationToken handle = keep;  // gone before the wait even starts
    waiting = start(io, handle.cancelled());
  }
  settle(io);
  EXPECT_FALSE(waiting->done);
  keep.cancel();
  settle(io);
  EXPECT_TRUE(waiting->done && !waiting->error);
}

TEST(CancellationToken, HandlesCompareEqualOnlyForTheSameFlag) {
  CancellationToken a;
  const CancellationToken copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, a.child());
  EXPECT_NE(a, CancellationToken{});
}

}  // namespace
}  // namespace nolva::runtime
