#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolva::agent::runner {

// Runs `work` on a strand of its own and waits for it.
//
// Why: the races inside a run (stop flag against a tool, deadline against the turn
// loop) cancel their loser through Asio cancellation slots, which are not thread-safe.
// On a multi-threaded io_context the loser could be running on another thread at that
// moment and miss the signal (the run then hangs). One strand per run serialises every
// coroutine of the run, so a cancellation is always delivered between their steps.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto op = boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(work),
                                  boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace nolva::agent::runner
