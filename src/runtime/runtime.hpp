#pragma once

// The process's asynchronous engine: one io_context run by a few threads for coroutines,
// and a separate pool for work that blocks (SQLite, parsing, compression, curl).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Compiler note for every coroutine in the tree (g++ 12): a lambda with by-value captures,
// or another brace-initialised aggregate, created as a temporary inside a co_await
// expression is destroyed twice (its captures are freed twice). Reference captures are
// unaffected, so `co_await runtime::blocking([&] { … })` is fine; with value captures,
// build the awaitable first:
//   auto op = runtime::blocking([path = std::move(path)] { return parse(path); });
//   auto doc = co_await std::move(op);
// Runtime.BlockingWithValueCapturesAsNamedAwaitable (tests/runtime) keeps that form checked.

namespace nolva::runtime {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Threads running the io_context; 0 = hardware threads, capped at 8.
  std::size_t io_threads = 0;
  // Threads of the blocking pool; 0 = twice the hardware threads, at least 8, at most 64.
  // Generous because its tasks mostly wait (disk, network, locks), not compute.
  std::size_t blocking_threads = 0;
};

// Owns the io_context, its threads and the blocking pool.
//
// Lifecycle: constructed idle; start() once; stop() abandons queued handlers and makes the
// threads return; join() waits for them. The destructor does both. Coroutines suspended in
// Asio operations (timers, sockets, blocking()) are destroyed with the io_context, so what
// they reference must outlive the Runtime. Coroutines parked on the kit's own primitives
// (channels, locks, tokens) are held by those primitives: close or drop the primitives
// before the Runtime goes, and never wake one afterwards (its waiters would be posted to a
// dead executor).
// Thread-safety: every member may be called from any thread, except join() (and the
// destructor) from one of this runtime's own threads, which would wait for itself.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start();
  void stop();
  void join();

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  std::size_t io_thread_count() const { return io_thread_count_; }
  std::size_t blocking_thread_count() const { return blocking_thread_count_; }

  // The runtime whose io thread is calling, or nullptr.
  static Runtime* current();

 private:
  std::size_t io_thread_count_;
  std::size_t blocking_thread_count_;
  // Declared before the pool: queued blocking tasks hold coroutines that are torn down
  // through the io_context when the pool is destroyed.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// True on a thread that runs some Runtime's io_context (a thread-local marker the io threads
// set). Blocking work asserts its absence.
bool on_io_thread();

namespace detail {
[[noreturn]] void blocking_call_on_io_thread(const char* what);
}

// Debug builds (NDEBUG not defined): aborts with a message naming `what` when called on an
// io thread, where a blocking call (SQLite, curl) would stall every coroutine of that
// thread. Costs nothing in release builds.
inline void assert_not_on_io_thread([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (on_io_thread()) detail::blocking_call_on_io_thread(what);
#endif
}

// The process-wide runtime, created and started on first use with default options.
// Call shutdown_global() before main returns (it is also registered with atexit as a last
// resort, when statics its coroutines use may already be gone). global() after
// shutdown_global() creates a fresh instance.
Runtime& global();
void shutdown_global();

// The runtime of the calling io thread, else the global one.
Runtime& current_or_global();

// Called with a detached task's name and the exception that ended it. Thread-safe; the
// default logs it as an error under the "runtime" target. Returns the previous handler.
using TaskFailureHandler = std::function<void(std::string_view task, std::exception_ptr error)>;
TaskFailureHandler set_task_failure_handler(TaskFailureHandler handler);

// Starts `task` on `ex` without waiting for it. An exception escaping the task goes to the
// task failure handler with `name`; nothing is swallowed silently.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name);

}  // namespace nolva::runtime
