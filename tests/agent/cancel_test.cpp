#include "agent/cancel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"

namespace nolva::agent::cancel {
namespace {

namespace asio = boost::asio;

TEST(CancelToken, TrippedTokenCompletesAtOnce) {
  asio::io_context io;
  CancelToken token;
  token.cancel();
  token.cancel();  // a second trip changes nothing
  auto done = runtime::testing::start(io, token.cancelled());
  runtime::testing::settle(io);  // no timer may run: the first check completes it
  EXPECT_TRUE(done->done);
  EXPECT_FALSE(done->error);
}

TEST(CancelToken, TwoWaitersBothNoticeOneTripFromAnotherThread) {
  runtime::Runtime rt({.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto token = std::make_shared<CancelToken>();
  auto a = asio::co_spawn(rt.executor(), token->cancelled(), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), token->cancelled(), asio::use_future);
  EXPECT_FALSE(token->is_cancelled());
  std::thread stopper([token] { token->cancel(); });
  stopper.join();
  EXPECT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ActiveCancelTokens, RemoveKeepsANewerRunsToken) {
  ActiveCancelTokens tokens;
  auto first = std::make_shared<CancelToken>();
  auto second = std::make_shared<CancelToken>();
  tokens.insert("c1", first);
  tokens.insert("c1", second);
  tokens.remove("c1", first);
  EXPECT_EQ(tokens.get("c1"), second);
  tokens.remove("c1", second);
  EXPECT_EQ(tokens.get("c1"), nullptr);
}

}  // namespace
}  // namespace nolva::agent::cancel
