#include "agent/cancel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolva::agent::cancel {

boost::asio::awaitable<void> CancelToken::cancelled() const {
  if (is_cancelled()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!is_cancelled()) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace nolva::agent::cancel
