#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "fake_platform.hpp"
#include "platform/http.hpp"
#include "runtime/runtime.hpp"

namespace nolva::platform::http::test {

// A started runtime and a fake platform on 127.0.0.1.
class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture() : fake_(runtime_.executor()) {
    runtime_.start();
    fake_.start();
  }
  ~PlatformFixture() override { fake_.stop(); }

  // Runs `task` on the runtime and waits for it; the bound only guards against a hang.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future =
        boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // The AppError a task ends with.
  template <class T>
  AppError run_error(boost::asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no AppError";
    return AppError::internal("none");
  }

  PlatformHttpClient client() const { return PlatformHttpClient(fake_.base_url()); }

  runtime::Runtime runtime_;
  testing::fakes::FakePlatform fake_;
};

}  // namespace nolva::platform::http::test
