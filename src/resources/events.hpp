#pragma once

// What the lease manager announces, and its JSON form for the front-end.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "resources/types.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::resources::events {

// Every variant but Renewed and DeadlockBroken carries the instant it was raised (`at`),
// which stays in the process.
struct Acquired {
  std::string lease_id, path;
  Owner owner;
  AcquireMode mode;
  Instant at;
};
struct UseStarted {
  std::string lease_id;
  Instant at;
};
struct UseEnded {
  std::string lease_id;
  std::uint64_t duration_ms = 0;
  Instant at;
};
struct Renewed {
  std::string lease_id;
  std::optional<Instant> new_expiry;
};
struct Released {
  std::string lease_id;
  Instant at;
};
struct Expired {
  std::string lease_id;
  Instant at;
};
struct Revoked {
  std::string lease_id, path, reason;
  Instant at;
};
struct OwnerDeathGraceStarted {
  Owner owner;
  Instant at;
  std::uint64_t affected_lease_count = 0;
};
struct OwnerDeathSwept {
  Owner owner;
  Instant at;
  std::uint64_t swept_lease_count = 0;
};
struct CapacityRejected {
  std::string path;
  Owner owner;
  std::string_view scope;
  std::uint64_t current = 0, max = 0;
  Instant at;
};
struct Conflict {
  std::string path;
  Owner owner;
  AcquireMode requested;
  std::uint64_t holder_count = 0;
  Instant at;
};
struct WaiterEnqueued {
  std::string path;
  Owner owner;
  AcquireMode requested;
  Instant at;
};
struct DeadlockBroken {
  std::string victim;
  std::vector<std::string> cycle_paths;
};

using ResourceEvent =
    std::variant<Acquired, UseStarted, UseEnded, Renewed, Released, Expired, Revoked,
                 OwnerDeathGraceStarted, OwnerDeathSwept, CapacityRejected, Conflict,
                 WaiterEnqueued, DeadlockBroken>;

using EventStream = runtime::Broadcast<ResourceEvent>;
using EventReceiver = runtime::BroadcastReceiver<ResourceEvent>;
inline constexpr std::size_t kEventCapacity = 1024;

// The variant name ("Acquired", …), which is also the JSON "kind".
std::string_view kind_of(const ResourceEvent& event);

// {"kind":"agent","id":…} / {"kind":"user","id":…} / {"kind":"system","reason":…}.
boost::json::object owner_to_json(const Owner& owner);

// "kind", the variant's members in their fixed order, then "at_unix_ms": the wall clock
// at conversion (not the event's instant).
boost::json::object event_to_json(const ResourceEvent& event);

// Forwards every event of `rx` to the UI hub as `ResourceEvent` on channel "global" until
// `token` is cancelled or the stream closes. A receiver that fell behind logs how many
// events it lost and goes on with the oldest retained one.
boost::asio::awaitable<void> forward_to_ui(EventReceiver rx, runtime::CancellationToken token,
                                           ws::WsManager& hub);

}  // namespace nolva::resources::events
