#pragma once

// A value shared by its holders and changed in place, e.g. by a sign-in or an account
// switch. The lock is held for a copy or one short change, never across a suspension or
// a network call, so a plain readers-writer lock serves every thread.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace nolva::util {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  T copy() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

}  // namespace nolva::util
