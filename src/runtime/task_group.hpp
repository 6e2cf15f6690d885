#pragma once

// A set of detached tasks that can be awaited as a whole: an account's agent runs, for
// instance, which a switch must see end before the next account starts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace nolva::runtime {

// Counts the tasks started through it that have not ended yet.
// Thread-safety: all members are safe from any thread; copies share the count.
class TaskGroup {
 public:
  TaskGroup() : running_(std::size_t{0}) {}

  // Starts `task` on `ex` (as runtime::spawn) and counts it until it ends, however it ends.
  void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) const {
    running_.modify([](std::size_t& n) { ++n; });
    runtime::spawn(std::move(ex), counted(running_, std::move(task)), std::move(name));
  }

  std::size_t running() const { return running_.borrow(); }

  // Completes once no task of the group runs (at once when none does).
  asio::awaitable<void> idle() const {
    auto rx = running_.subscribe();
    while (rx.borrow_and_update() != 0) {
      const bool open = co_await rx.changed();
      if (!open) co_return;
    }
  }

 private:
  static asio::awaitable<void> counted(Watch<std::size_t> running, asio::awaitable<void> task) {
    struct Done {
      Watch<std::size_t>& w;
      ~Done() {
        w.modify([](std::size_t& n) { --n; });
      }
    } done{running};
    co_await std::move(task);
  }

  Watch<std::size_t> running_;
};

}  // namespace nolva::runtime
