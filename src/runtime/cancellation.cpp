#include "runtime/cancellation.hpp"

#include <optional>
#include <variant>

namespace nolva::runtime {
namespace detail {

struct TokenState : WaitHost {
  using Link = std::stop_callback<std::function<void()>>;

  explicit TokenState(const std::stop_token* parent) {
    wake.emplace(source.get_token(), [this] {
      std::lock_guard lock(mu);
      waiters.wake_all([](std::monostate&) { return std::monostate{}; });
    });
    // Last: when the parent is already cancelled this cancels us right here.
    if (parent) from_parent.emplace(*parent, [this] { source.request_stop(); });
  }

  // Member order matters: callbacks are unregistered (destroyed) before what they touch.
  std::stop_source source;
  Waiters<std::monostate> waiters;
  std::optional<Link> wake;
  std::optional<Link> from_parent;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>(nullptr)) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken CancellationToken::child() const {
  const std::stop_token parent = state_->source.get_token();
  return CancellationToken(std::make_shared<detail::TokenState>(&parent));
}

namespace {

// A free coroutine taking the state by value: the wait does not refer to the handle it was
// made from.
asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenState> s) {
  // Named first: see the note on co_await temporaries in runtime/runtime.hpp.
  auto wait = detail::wait_for<std::monostate, std::monostate>(
      s, s->waiters, std::monostate{}, [s](std::monostate&) -> std::optional<std::monostate> {
        if (s->source.stop_requested()) return std::monostate{};
        return std::nullopt;
      });
  co_await std::move(wait);
}

}  // namespace

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancellationRegistration CancellationToken::on_cancel(std::function<void()> f) const {
  return CancellationRegistration(std::make_unique<CancellationRegistration::Callback>(
      state_->source.get_token(), std::move(f)));
}

}  // namespace nolva::runtime
