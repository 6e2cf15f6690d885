#pragma once

// A provider under the test's control and a driver that steps coroutines on a private
// io_context, so every test is deterministic.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "resources/manager.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/support.hpp"

namespace nolva::resources::testing {

namespace asio = boost::asio;
using runtime::testing::settle;

class TestProvider final : public ResourceProvider {
 public:
  explicit TestProvider(std::string pattern) : pattern_(std::move(pattern)) {}

  std::string pattern() const override { return pattern_; }
  std::optional<Capacity> capacity(std::string_view) const override { return capacity_; }
  Duration default_ttl() const override { return ttl_; }
  Duration default_ttl_for_path(std::string_view) const override { return ttl_; }
  DeathPolicy death_policy() const override { return {std::chrono::seconds(5)}; }

  asio::awaitable<std::expected<boost::json::value, std::string>> on_create(
      const Lease& lease) override {
    created.push_back(lease.path);
    if (hold_create) {
      auto [tx, rx] = runtime::oneshot<int>();
      create_gate = std::make_shared<runtime::OneShotSender<int>>(std::move(tx));
      co_await rx.receive();
    }
    if (!create_error.empty()) co_return std::unexpected(create_error);
    co_return boost::json::value(boost::json::object{{"made", lease.path}});
  }

  asio::awaitable<std::expected<void, std::string>> on_dispose(const Lease& lease) override {
    disposed.push_back(lease.path);
    if (hang_dispose) {
      // Never sent: the dispose waits until the test ends.
      auto [tx, rx] = runtime::oneshot<int>();
      hung.push_back(std::make_shared<runtime::OneShotSender<int>>(std::move(tx)));
      co_await rx.receive();
    }
    if (!dispose_error.empty()) co_return std::unexpected(dispose_error);
    co_return std::expected<void, std::string>{};
  }

  std::string pattern_;
  std::optional<Capacity> capacity_;
  Duration ttl_ = std::chrono::seconds(30);
  std::string create_error, dispose_error;
  bool hold_create = false;
  bool hang_dispose = false;
  std::shared_ptr<runtime::OneShotSender<int>> create_gate;
  std::vector<std::shared_ptr<runtime::OneShotSender<int>>> hung;
  std::vector<std::string> created, disposed;
};

// Runs `aw` on `io` to the end (everything ready is run) and returns its result.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> aw) {
  auto p = runtime::testing::start(io, std::move(aw));
  settle(io);
  if (!p->done) {
    ADD_FAILURE() << "coroutine did not finish";
    throw std::runtime_error("coroutine did not finish");
  }
  if (p->error) std::rethrow_exception(p->error);
  return std::move(*p->value);
}

inline void drive(asio::io_context& io, asio::awaitable<void> aw) {
  (void)drive(io, runtime::testing::as_bool(std::move(aw)));
}

// The kinds of the events `rx` holds now, in order.
inline std::vector<std::string> drain_kinds(events::EventReceiver& rx) {
  std::vector<std::string> out;
  for (auto e = rx.try_receive(); e; e = rx.try_receive()) out.emplace_back(events::kind_of(*e));
  return out;
}

}  // namespace nolva::resources::testing
