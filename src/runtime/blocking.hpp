#pragma once

// Running blocking code from a coroutine without stalling an io thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace nolva::runtime {

// Runs `f` on `pool` and resumes the calling coroutine on its own executor with f's
// result, or rethrows what f threw.
//
// f always runs to completion once started: cancelling the awaiting coroutine is not
// observed until f returns, which is what makes capturing the caller's locals by reference
// (`[&]`) safe. If the pool stops before f starts, f never runs and the coroutine is torn
// down with its executor.
template <class F>
auto blocking_on(asio::thread_pool::executor_type pool, F f)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "blocking work must return a value, not a reference");
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  // Only reference captures in this co_await expression: see the note in runtime.hpp.
  Box box =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
          [&pool, &f](auto handler) {
            auto home = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [h = std::move(handler), home = std::move(home), &f]() mutable {
              std::exception_ptr error;
              Box result;
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                } else {
                  result.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(home, [h = std::move(h), error, result = std::move(result)]() mutable {
                std::move(h)(error, std::move(result));
              });
            });
          },
          asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

// blocking_on the pool of the calling io thread's runtime (else the global runtime's):
//   auto rows = co_await runtime::blocking([&] { return store.load(id); });
template <class F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return blocking_on(current_or_global().blocking_executor(), std::move(f));
}

}  // namespace nolva::runtime
