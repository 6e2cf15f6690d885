#include "resources/op_gate.hpp"

namespace nolva::resources::op_gate {

void detail::OpEnd::end(ClientOpGate& gate) { gate.in_flight_.fetch_sub(1); }

void detail::XEnd::end(ClientOpGate& gate) {
  {
    std::lock_guard lock(gate.mu_);
    gate.x_holder_.reset();
  }
  gate.x_active_.store(false);
  gate.release_notify_.notify_waiters();
}

std::optional<Owner> ClientOpGate::x_holder() const {
  std::lock_guard lock(mu_);
  return x_holder_;
}

bool ClientOpGate::held_by(const Owner& owner) const {
  std::lock_guard lock(mu_);
  return x_holder_ && *x_holder_ == owner;
}

boost::asio::awaitable<OpGuard> ClientOpGate::enter_op(Owner owner) {
  auto self = shared_from_this();
  for (;;) {
    // Taken before looking, so a release between the look and the wait still wakes us.
    const std::uint64_t epoch = release_notify_.epoch();
    if (x_active_.load()) {
      if (held_by(owner)) {
        in_flight_.fetch_add(1);
        co_return OpGuard(self);
      }
    } else {
      in_flight_.fetch_add(1);
      if (!x_active_.load()) co_return OpGuard(self);
      // An exclusive attempt started meanwhile.
      if (held_by(owner)) co_return OpGuard(self);
      in_flight_.fetch_sub(1);
    }
    co_await release_notify_.wait_since(epoch);
  }
}

std::expected<XGuard, Busy> ClientOpGate::try_enter_exclusive(Owner owner) {
  if (in_flight_.load() != 0) return std::unexpected(Busy{});
  x_active_.store(true);
  if (in_flight_.load() != 0) {
    x_active_.store(false);
    release_notify_.notify_waiters();
    return std::unexpected(Busy{});
  }
  {
    std::lock_guard lock(mu_);
    x_holder_ = std::move(owner);
  }
  return XGuard(shared_from_this());
}

}  // namespace nolva::resources::op_gate
