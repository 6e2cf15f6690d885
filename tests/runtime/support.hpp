#pragma once

// Drivers for coroutine tests: on a test-owned io_context stepped with poll() (fully
// deterministic: after poll() every coroutine that can move has moved), or on a real
// Runtime with a generous bound against hangs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace nolva::runtime::testing {

// Runs everything that is ready on `io` until nothing more can move.
inline void settle(asio::io_context& io) {
  io.restart();  // a context that ran out of work stays stopped otherwise
  io.poll();
}

template <class T>
struct Pending {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

inline asio::awaitable<bool> as_bool(asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return true;
}

// Starts `aw` on `io`; its outcome shows in the result once settle() has run it to the end.
template <class T>
std::shared_ptr<Pending<T>> start(asio::io_context& io, asio::awaitable<T> aw) {
  auto p = std::make_shared<Pending<T>>();
  asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e, T v) {
    p->done = true;
    p->error = e;
    if (!e) p->value = std::move(v);
  });
  return p;
}

inline std::shared_ptr<Pending<bool>> start(asio::io_context& io, asio::awaitable<void> aw) {
  return start(io, as_bool(std::move(aw)));
}

// Runs `aw` on `ex` and waits for its result (rethrowing its exception). The bound only
// guards against a hang. A coroutine lambda's captures live in the lambda object, not in
// the coroutine frame: `run(ex, [&]() -> awaitable<T> {...}())` is fine because the
// temporary lambda outlives the call, but a lambda handed to spawn() must take what it
// uses as parameters.
template <class T>
T run(asio::any_io_executor ex, asio::awaitable<T> aw,
      std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto f = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within " << bound.count() << " s";
    std::terminate();  // the coroutine still references this test's locals
  }
  return f.get();
}

}  // namespace nolva::runtime::testing
