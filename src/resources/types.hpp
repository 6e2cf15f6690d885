#pragma once

// The vocabulary of the lease manager: resource paths, owners, lock modes, leases and
// the errors of acquisition and renewal. Nothing here is persisted.

#include <boost/json/value.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace nolva::resources {

// Monotonic time of the manager's clock; never leaves the process.
using Instant = runtime::Clock::time_point;
using Duration = runtime::Clock::duration;

// Resource paths: absolute, "/"-separated, no empty segment, no trailing "/" ("/" alone
// is valid). Segments are otherwise arbitrary text.
namespace path {

// The first failing rule's message, checked in the order: empty, leading "/", trailing
// "/", "//".
std::expected<void, std::string> validate(std::string_view path);
// The text before the last "/", unless that "/" is the first character (a top-level
// path has no parent; the root is never one).
std::optional<std::string_view> parent(std::string_view path);
// Parent, grandparent, … nearest first, excluding the root and the path itself.
std::vector<std::string> ancestors(std::string_view path);

}  // namespace path

namespace paths {
// "/browser/clients/{client}/tabs/{tab}", the ids inserted as they are.
std::string tab(std::string_view client_id, std::string_view tab_id);
}  // namespace paths

// Who holds a lease. Two owners are equal when kind and text are.
struct Owner {
  enum class Kind : std::uint8_t { Agent, User, System };
  Kind kind = Kind::System;
  std::string text;  // agent id, account id or reason

  static Owner agent(std::string id) { return {Kind::Agent, std::move(id)}; }
  static Owner user(std::string account_id) { return {Kind::User, std::move(account_id)}; }
  static Owner system(std::string reason) { return {Kind::System, std::move(reason)}; }

  friend bool operator==(const Owner&, const Owner&) = default;
  friend auto operator<=>(const Owner&, const Owner&) = default;
  // `Agent { id: "a1" }`, `User { account_id: "u" }`, `System { reason: "r" }`.
  std::string debug() const;
};

struct OwnerHash {
  std::size_t operator()(const Owner& o) const noexcept;
};

struct AcquireMode {
  enum class Kind : std::uint8_t { Exclusive, Shared, IntentExclusive, IntentShared, Counting };
  Kind kind = Kind::Exclusive;
  std::uint64_t capacity = 0;  // Counting only

  static AcquireMode exclusive() { return {Kind::Exclusive}; }
  static AcquireMode shared() { return {Kind::Shared}; }
  static AcquireMode intent_exclusive() { return {Kind::IntentExclusive}; }
  static AcquireMode intent_shared() { return {Kind::IntentShared}; }
  static AcquireMode counting(std::uint64_t capacity) { return {Kind::Counting, capacity}; }

  friend bool operator==(const AcquireMode&, const AcquireMode&) = default;
  // "X", "S", "IX", "IS", "C".
  std::string_view code() const;
  // "Exclusive", …, "Counting { capacity: 3 }".
  std::string debug() const;
};

// Whether a request in `requested` may join one existing holder in `holder` on the
// same path (the holder's owner plays no part).
bool modes_compatible(const AcquireMode& requested, const AcquireMode& holder);

struct Lease {
  std::string lease_id;  // "lease_" + 32 lowercase hex digits
  std::string path;
  Owner owner;
  AcquireMode mode;
  boost::json::value metadata;  // null until the provider's on_create answered
  Instant acquired_at{};
  std::optional<Instant> expires_at;  // absent: never expires on its own
};

struct OwnerSnapshot {
  Owner owner;
  AcquireMode mode;
  Instant since{};
  std::string debug() const;
};

enum class LeaseState : std::uint8_t { Alive, Expiring, GracePending, Revoked, Released };
std::string_view to_string(LeaseState s);

struct AcquireError {
  enum class Kind : std::uint8_t {
    Conflict,
    CapacityExhausted,
    ProviderCreationFailed,
    WaitTimedOut,
    WaiterCancelled,
    Deadlock,
    InvalidPath,
    // The reservation was taken away (owner-death sweep, revocation) while the provider
    // was creating the resource; nothing was granted.
    ReservationLost,
  };
  Kind kind = Kind::Conflict;
  std::vector<OwnerSnapshot> holders;  // Conflict
  std::uint64_t current = 0;           // CapacityExhausted
  std::uint64_t max = 0;
  std::string_view scope;  // "per_parent" / "per_owner"
  std::string text;        // provider text, deadlock lease id, path message, lost lease id
  Duration waited{};       // WaitTimedOut

  static AcquireError conflict(std::vector<OwnerSnapshot> holders);
  static AcquireError capacity_exhausted(std::uint64_t current, std::uint64_t max,
                                         std::string_view scope);
  static AcquireError simple(Kind kind, std::string text = {});
  static AcquireError wait_timed_out(Duration waited);

  std::string message() const;
};

struct RenewError {
  enum class Kind : std::uint8_t { NotAlive, NotFound };
  Kind kind = Kind::NotFound;
  LeaseState state = LeaseState::Alive;  // NotAlive
  // "NotAlive(Revoked)" or "NotFound".
  std::string debug() const;
};

// A duration as "60s", "1.5s", "250ms", "12µs", "7ns".
std::string format_duration(Duration d);

// "lease_" + the 32 hex digits of a fresh random UUID v4.
std::string new_lease_id();

}  // namespace nolva::resources
