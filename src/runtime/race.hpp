#pragma once

// Racing work against cancellation or a deadline. The loser is cancelled and awaited, so
// everything it held (guards, permits, buffers) is released before the race returns.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"

namespace nolva::runtime {

namespace detail {

template <class T>
using RaceResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
asio::awaitable<RaceResult<T>> boxed(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return true;
  } else {
    co_return std::optional<T>(co_await std::move(work));
  }
}

// Runs both; the first to finish decides and the other gets terminal cancellation.
// Unlike awaitable_operators' `||`, which waits for the first *success*, a failing
// `work` ends the race at once with its exception instead of waiting for `stop`.
template <class T>
asio::awaitable<RaceResult<T>> first_of(asio::awaitable<T> work, asio::awaitable<void> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, boxed(std::move(work)), asio::deferred),
      asio::co_spawn(ex, std::move(stop), asio::deferred));
  auto [order, work_error, result, stop_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(result);
  }
  if (stop_error) std::rethrow_exception(stop_error);
  co_return RaceResult<T>{};
}

}  // namespace detail

// Runs `work` until it finishes or `token` is cancelled, whichever comes first.
// Returns the work's result (for void work: true), or std::nullopt (false) when the token
// won; an exception from the work is rethrown. The work must honour Asio cancellation at
// its suspension points (everything in this kit and Asio's own operations do; blocking()
// finishes its function first).
template <class T>
asio::awaitable<detail::RaceResult<T>> run_until_cancelled(CancellationToken token,
                                                           asio::awaitable<T> work) {
  // A coroutine of its own, so that `token` lives in this frame for the whole race:
  // cancelled() refers to the token it was called on.
  co_return co_await detail::first_of(std::move(work), token.cancelled());
}

// Runs `work` for at most `limit` on `clock`; std::nullopt (false for void work) when the
// time ran out first. Same cancellation contract as run_until_cancelled.
template <class T>
asio::awaitable<detail::RaceResult<T>> with_timeout(Clock::duration limit, asio::awaitable<T> work,
                                                    Clock& clock = steady_clock()) {
  return detail::first_of(std::move(work), clock.sleep_until(clock.now() + limit));
}

}  // namespace nolva::runtime
