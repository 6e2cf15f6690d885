#pragma once

// Small shared cells of the service container.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nolva::state {

// A value written at most once and read without blocking afterwards. Thread-safe.
template <class T>
class WriteOnce {
 public:
  // False (and the first value stays) when a value was already set.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_.load(std::memory_order_acquire) != nullptr) return false;
    held_ = std::make_unique<T>(std::move(value));
    value_.store(held_.get(), std::memory_order_release);
    return true;
  }
  // The value once set; it never changes or moves afterwards.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unique_ptr<T> held_;
  std::atomic<const T*> value_{nullptr};
};

// An atomically swappable optional shared pointer: readers pin the current value
// without a lock and keep it alive for as long as they hold it, whatever swaps later.
template <class T>
class SwapSlot {
 public:
  explicit SwapSlot(std::shared_ptr<T> initial = nullptr) : value_(std::move(initial)) {}
  std::shared_ptr<T> load() const { return value_.load(std::memory_order_acquire); }
  // Stores `next` and hands the previous content to the caller.
  std::shared_ptr<T> swap(std::shared_ptr<T> next) {
    return value_.exchange(std::move(next), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace nolva::state
