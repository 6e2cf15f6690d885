#include "agent/cancel.hpp"

#include <gtest/gtest.h>

namespace nolva::agent::cancel {
namespace {

TEST(ActiveCancelTokens, RemoveKeepsANewerRunsToken) {
  ActiveCancelTokens tokens;
  runtime::CancellationToken first;
  runtime::CancellationToken second;
  tokens.insert("c1", first);
  tokens.insert("c1", second);
  tokens.remove("c1", first);
  EXPECT_EQ(tokens.get("c1"), second);
  tokens.remove("c1", second);
  EXPECT_EQ(tokens.get("c1"), std::nullopt);
}

TEST(ActiveCancelTokens, CancelAllReachesEveryRunAndTheirChildren) {
  ActiveCancelTokens tokens;
  runtime::CancellationToken a;
  runtime::CancellationToken b;
  const auto fork_of_b = b.child();  // a sub-agent started by b's run
  tokens.insert("c1", a);
  tokens.insert("c2", b);
  EXPECT_EQ(tokens.cancel_all(), 2u);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(fork_of_b.is_cancelled());
  ASSERT_TRUE(tokens.get("c1"));  // entries stay until their runs remove them
  EXPECT_TRUE(tokens.get("c1")->is_cancelled());
}

}  // namespace
}  // namespace nolva::agent::cancel
