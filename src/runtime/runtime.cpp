#include "runtime/runtime.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "log/logging.hpp"

namespace nolva::runtime {
namespace {

thread_local Runtime* tls_runtime = nullptr;

std::size_t hardware_threads() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t default_io_threads() { return std::min<std::size_t>(hardware_threads(), 8); }

std::size_t default_blocking_threads() {
  return std::clamp<std::size_t>(2 * hardware_threads(), 8, 64);
}

std::mutex failure_mu;
TaskFailureHandler& failure_handler() {
  static TaskFailureHandler handler = [](std::string_view task, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::get("runtime")->error("task \"{}\" ended with an exception: {}", task, what);
  };
  return handler;
}

std::mutex global_mu;
std::unique_ptr<Runtime>& global_slot() {
  static std::unique_ptr<Runtime> slot;
  return slot;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_thread_count_(options.io_threads ? options.io_threads : default_io_threads()),
      blocking_thread_count_(options.blocking_threads ? options.blocking_threads
                                                      : default_blocking_threads()),
      io_(static_cast<int>(io_thread_count_)),
      blocking_(blocking_thread_count_) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_) throw std::logic_error("runtime already started");
  started_ = true;
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < io_thread_count_; ++i) {
    threads_.emplace_back([this, i] {
      tls_runtime = this;
      pthread_setname_np(pthread_self(), fmt::format("nolva-io-{}", i).c_str());
      io_.run();
      tls_runtime = nullptr;
    });
  }
}

void Runtime::stop() {
  {
    std::lock_guard lock(lifecycle_mu_);
    work_.reset();
  }
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  if (current() == this) throw std::logic_error("runtime joined from its own io thread");
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lifecycle_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  blocking_.join();
}

Runtime* Runtime::current() { return tls_runtime; }

bool on_io_thread() { return tls_runtime != nullptr; }

void detail::blocking_call_on_io_thread(const char* what) {
  logging::get("runtime")->critical("{} called on an io thread; run it through blocking()", what);
  std::fprintf(stderr, "%s called on an io thread; run it through blocking()\n", what);
  std::abort();
}

Runtime& global() {
  std::lock_guard lock(global_mu);
  auto& slot = global_slot();
  if (!slot) {
    static const bool registered = [] { return std::atexit([] { shutdown_global(); }) == 0; }();
    (void)registered;
    slot = std::make_unique<Runtime>();
    slot->start();
  }
  return *slot;
}

void shutdown_global() {
  std::unique_ptr<Runtime> rt;
  {
    std::lock_guard lock(global_mu);
    rt.swap(global_slot());
  }
  rt.reset();  // outside the lock: tearing down coroutines may reach global() again
}

Runtime& current_or_global() {
  if (auto* rt = Runtime::current()) return *rt;
  return global();
}

TaskFailureHandler set_task_failure_handler(TaskFailureHandler handler) {
  std::lock_guard lock(failure_mu);
  std::swap(failure_handler(), handler);
  return handler;
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    TaskFailureHandler handler;
    {
      std::lock_guard lock(failure_mu);
      handler = failure_handler();
    }
    if (handler) handler(name, error);
  });
}

}  // namespace nolva::runtime
