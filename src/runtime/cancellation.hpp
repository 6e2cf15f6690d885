#pragma once

// Cooperative cancellation that flows from a parent to its children.

#include <functional>
#include <memory>
#include <stop_token>

#include "runtime/detail/waiters.hpp"

namespace nolva::runtime {

namespace detail {
struct TokenState;
}

// Keeps an on_cancel callback registered; destroying it unregisters the callback, waiting
// for it to finish if it is running on another thread at that moment. Move-only.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&&) noexcept = default;
  CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
  ~CancellationRegistration() = default;

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancellationRegistration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

// A cancellation flag with children. Copies are handles to the same flag.
//
// Cancelling a token cancels every child made from it (and theirs), at once and
// synchronously; cancelling a child leaves its parent alone. Cancellation is permanent.
// Thread-safety: all members are safe from any thread.
class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled together with this one (and on its own).
  CancellationToken child() const;

  // Completes once the token is cancelled (at once if it already is). Cancellable. The
  // awaitable holds the flag itself, so it may outlive this handle.
  asio::awaitable<void> cancelled() const;

  // Runs `f` once when the token is cancelled, on the cancelling thread inside cancel(), or
  // right here when it already is. Keep f short and non-blocking.
  [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> f) const;

  // Whether both handles refer to the same flag (a child is a different flag).
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace nolva::runtime
