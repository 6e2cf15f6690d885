#pragma once

// Decides when consolidations run: `notify` (after every completed turn) queues the
// identity; a worker waits until requests have been quiet for the debounce period, holds
// back while a chat run is in progress, and then runs the queued identities' dreams one
// after another. The worker is a child of the account's token and ends with it.
//
// Thread-safety: `notify` may be called from any thread; the pending set and the worker's
// state live on one strand.

#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "memory/dream/executor.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"

namespace nolva::memory::dream {

struct SchedulerTiming {
  std::chrono::steady_clock::duration debounce = std::chrono::seconds(90);
  std::chrono::steady_clock::duration active_recheck = std::chrono::seconds(30);
};

// True while a chat run of the account is in progress.
using ChatProbe = std::function<bool()>;

class AutoDreamScheduler : public std::enable_shared_from_this<AutoDreamScheduler> {
 public:
  AutoDreamScheduler(std::shared_ptr<DreamExecutor> executor, runtime::CancellationToken token,
                     runtime::TaskGroup tasks, ChatProbe probe = {}, SchedulerTiming timing = {},
                     runtime::Clock& clock = runtime::steady_clock());

  // Queues the identity (a queued one only restarts the debounce); returns at once.
  void notify(std::string identity_id);

  // Completed dreams and closed gates so far (for tests and logs).
  std::size_t attempts() const { return attempts_.borrow(); }
  runtime::Watch<std::size_t>& attempts_watch() { return attempts_; }

 private:
  boost::asio::awaitable<void> run_worker();
  // True when a notification arrived before `deadline`.
  boost::asio::awaitable<bool> wait_signal(runtime::Clock::time_point deadline);
  boost::asio::awaitable<void> wait_signal();

  std::shared_ptr<DreamExecutor> executor_;
  runtime::CancellationToken token_;
  runtime::TaskGroup tasks_;
  ChatProbe probe_;
  SchedulerTiming timing_;
  runtime::Clock& clock_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  bool started_ = false;               // on the strand
  std::set<std::string> pending_;      // on the strand
  runtime::Watch<std::uint64_t> signal_{0};
  runtime::WatchReceiver<std::uint64_t> signal_rx_;
  runtime::Watch<std::size_t> attempts_{0};
};

}  // namespace nolva::memory::dream
