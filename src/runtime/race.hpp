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

// What a race returns: the work's value, or nothing when the other side won. For void work,
// true when the work finished first.
template <class T>
using RaceResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
asio::awaitable<RaceResult<T>> boxed(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return true;
  } else {
    co_return std::optional<T>(co_await std::move(work));
  }
}

}  // namespace detail

// Runs `work` and `stop` side by side on the caller's executor; the first to finish decides
// and the other gets terminal cancellation and is awaited, so what it held is released
// before this returns. Returns the work's result (void work: true), or an empty result
// (false) when `stop` finished first. An exception from `work` ends the race at once and
// is rethrown (unlike awaitable_operators' `||`, which waits for the first *success*); an
// exception from `stop` is rethrown when `stop` finished first.
// Typical use: `first_of(std::move(work), token.cancelled())`.
template <class T>
asio::awaitable<RaceResult<T>> first_of(asio::awaitable<T> work, asio::awaitable<void> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::boxed(std::move(work)), asio::deferred),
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

// Runs `work` until it finishes or `token` is cancelled, whichever comes first.
// Returns the work's result (for void work: true), or std::nullopt (false) when the token
// won; an exception from the work is rethrown. The work must honour Asio cancellation at
// its suspension points (everything in this kit and Asio's own operations do; blocking()
// finishes its function first).
template <class T>
asio::awaitable<RaceResult<T>> run_until_cancelled(CancellationToken token,
                                                   asio::awaitable<T> work) {
  return first_of(std::move(work), token.cancelled());
}

// Runs `work` for at most `limit` on `clock`; std::nullopt (false for void work) when the
// time ran out first. Same cancellation contract as run_until_cancelled.
template <class T>
asio::awaitable<RaceResult<T>> with_timeout(Clock::duration limit, asio::awaitable<T> work,
                                            Clock& clock = steady_clock()) {
  return first_of(std::move(work), clock.sleep_until(clock.now() + limit));
}

}  // namespace nolva::runtime
