#pragma once

// Per-client operation gates: ordinary operations enter together; an exclusive holder
// (a recording) keeps other owners' operations out while it holds the gate.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "resources/notify.hpp"
#include "resources/types.hpp"

namespace nolva::resources::op_gate {

class ClientOpGate;

namespace detail {

// A guard holding a gate until its end runs Tag::end on it. Move-only; keeps the gate
// alive by itself.
template <class Tag>
class GateGuard {
 public:
  GateGuard() = default;  // holds nothing
  explicit GateGuard(std::shared_ptr<ClientOpGate> gate) : gate_(std::move(gate)) {}
  GateGuard(GateGuard&&) noexcept = default;
  GateGuard& operator=(GateGuard&& other) noexcept {
    if (this != &other) {
      end();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard() { end(); }

 private:
  void end() {
    if (auto g = std::exchange(gate_, nullptr)) Tag::end(*g);
  }
  std::shared_ptr<ClientOpGate> gate_;
};

struct OpEnd {
  static void end(ClientOpGate& gate);  // lowers the count
};
struct XEnd {
  static void end(ClientOpGate& gate);  // reopens the gate and wakes the waiting operations
};

}  // namespace detail

// One admitted ordinary operation.
using OpGuard = detail::GateGuard<detail::OpEnd>;
// One exclusive hold.
using XGuard = detail::GateGuard<detail::XEnd>;

struct Busy {};

// Invariant: an ordinary operation of another owner and a granted exclusive hold are
// never inside together. The operation side raises in_flight before it reads x_active;
// the exclusive side raises x_active before it reads in_flight (both sequentially
// consistent), so at least one of them sees the other.
// Thread-safety: every member may be called from any thread. Always held by shared_ptr.
class ClientOpGate : public std::enable_shared_from_this<ClientOpGate> {
 public:
  static std::shared_ptr<ClientOpGate> create() { return std::make_shared<ClientOpGate>(); }

  // Completes once the operation may run. Never fails, no time limit of its own; the
  // exclusive holder's own operations pass at once. Cancellable while it waits.
  boost::asio::awaitable<OpGuard> enter_op(Owner owner);
  // Never waits: refused while ordinary operations are inside. A second hold while one is
  // active replaces the recorded holder; the end of either reopens the gate.
  std::expected<XGuard, Busy> try_enter_exclusive(Owner owner);

  std::uint64_t in_flight() const { return in_flight_.load(); }
  bool x_active() const { return x_active_.load(); }
  std::optional<Owner> x_holder() const;

 private:
  friend struct detail::OpEnd;
  friend struct detail::XEnd;
  bool held_by(const Owner& owner) const;

  Notify release_notify_;
  std::atomic<std::uint64_t> in_flight_{0};
  mutable std::mutex mu_;
  std::optional<Owner> x_holder_;  // guarded by mu_
  std::atomic<bool> x_active_{false};
};

}  // namespace nolva::resources::op_gate
