#pragma once

// Running a job-store call from a coroutine: on the blocking pool, with a failure of the
// task itself (anything but the store's own error) turned into the job kind.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "rag/vault/rag_error.hpp"
#include "runtime/blocking.hpp"

namespace nolva::rag::jobs {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store_call(F f) {
  try {
    auto op = runtime::blocking(std::move(f));
    auto r = co_await std::move(op);
    co_return r;
  } catch (const RagError&) {
    throw;
  } catch (const std::exception& e) {
    throw RagError(RagError::Kind::Job, e.what());
  }
}

}  // namespace nolva::rag::jobs
