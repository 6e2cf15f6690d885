#pragma once

// Counting semaphore for coroutines, and the async mutex and read-write lock built on it.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

namespace detail {
struct SemaphoreState;
}

// Permits handed out in strict FIFO order: a waiter asking for more than is free blocks
// the ones behind it, so a large request (a writer) is never starved by small ones.
//
// Ownership: a Permit returns its permits when destroyed or release()d and keeps the
// semaphore's state alive, so it may outlive the Semaphore object. Destroying the
// Semaphore wakes parked acquirers with asio::error::operation_aborted.
// Cancellation: a cancelled acquire leaves the queue and holds nothing; one that was
// granted just before its cancellation arrived completes normally, so its Permit is
// released as the coroutine unwinds.
// Thread-safety: all members are safe from any thread.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    void release();
    std::size_t count() const { return count_; }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend struct detail::SemaphoreState;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits (1 <= n <= the semaphore's total); std::invalid_argument otherwise.
  asio::awaitable<Permit> acquire(std::size_t n = 1);
  // `n` permits if they are free now and nobody is queued before.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Adds permits for good (raises the total).
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion between coroutines, FIFO. The guard unlocks when destroyed.
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  AsyncMutex() : sem_(1) {}
  asio::awaitable<Guard> lock() { return sem_.acquire(1); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(1); }

 private:
  Semaphore sem_;
};

// Many readers or one writer, FIFO: a reader arriving while a writer waits queues behind
// that writer, so writers are not starved by a stream of readers.
class AsyncRwLock {
 public:
  using ReadGuard = Semaphore::Permit;
  using WriteGuard = Semaphore::Permit;

  // Readers that may hold the lock at once.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  AsyncRwLock() : sem_(kMaxReaders) {}
  asio::awaitable<ReadGuard> read() { return sem_.acquire(1); }
  asio::awaitable<WriteGuard> write() { return sem_.acquire(kMaxReaders); }
  std::optional<ReadGuard> try_read() { return sem_.try_acquire(1); }
  std::optional<WriteGuard> try_write() { return sem_.try_acquire(kMaxReaders); }

 private:
  Semaphore sem_;
};

}  // namespace nolva::runtime
