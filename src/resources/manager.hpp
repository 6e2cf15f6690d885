#pragma once

// The lease manager: in-memory leases on resource paths with owners, lock modes,
// capacities, waiters, expiry and owner death. One per process, shared by pointer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "resources/events.hpp"
#include "resources/notify.hpp"
#include "resources/provider.hpp"
#include "resources/types.hpp"
#include "runtime/oneshot.hpp"

namespace nolva::resources {

// How long a provider's on_dispose may take before the manager goes on without it.
inline constexpr Duration kDisposeBound = std::chrono::seconds(10);
// The death grace recorded on leases of paths no provider serves.
inline constexpr Duration kDefaultDeathGrace = std::chrono::seconds(60);
// The wait of a queued acquisition when the caller gives none.
inline constexpr Duration kDefaultWait = std::chrono::seconds(60);
// The longest sleep of the expiry loop when no deadline is pending.
inline constexpr Duration kIdleSweep = std::chrono::seconds(60);

struct LeaseEntry {
  Lease lease;
  Instant last_used{};  // eviction order: least recently used first
  std::optional<Instant> expires_at;  // kept equal to lease.expires_at
  std::optional<Duration> ttl;        // re-arms the deadline after each use
  std::optional<DeathPolicy> death_policy;  // absent on a placeholder
  std::uint32_t in_use = 0;                 // a lease in use is never evicted
  LeaseState state = LeaseState::Expiring;
};

struct Reservation {
  Owner owner;
  std::string lease_id;
  std::string path;
  Instant reserved_at{};
};

// What a queued acquisition is woken with: "grant" (re-run the reservation) or an error.
using WaiterResult = std::expected<std::string, AcquireError>;

struct Waiter {
  AcquireMode mode;
  std::optional<runtime::OneShotSender<WaiterResult>> tx;  // dropped: the waiter is cancelled
  std::uint64_t id = 0;  // tells the waiter apart when its own wait times out
};

// The manager's tables. Every member is guarded by the manager's one state mutex.
// Invariants: every id in `holders` and `by_owner` names an entry of `leases` (added and
// removed in one locked step); `deadlines` may name removed leases; a path is in
// `children` of its parent from its reservation until it has neither holders nor
// children; an `Expiring` entry without expiry is an acquisition in progress and blocks
// like a committed holder.
struct State {
  using Deadline = std::pair<Instant, std::string>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines;
  std::unordered_map<std::string, LeaseEntry> leases;
  std::unordered_map<std::string, std::vector<std::string>> holders;  // reservation order
  std::unordered_map<Owner, std::unordered_set<std::string>, OwnerHash> by_owner;
  std::unordered_map<std::string, std::unordered_set<std::string>> children;
  std::unordered_map<std::string, std::deque<Waiter>> waiters;

  // The holders of exactly `path` that block `mode`, in holder order; nullopt when none.
  std::optional<std::vector<OwnerSnapshot>> mode_compatible_at(std::string_view path,
                                                               const AcquireMode& mode) const;
  void remove_holder(const std::string& path, const std::string& lease_id);
  void remove_from_owner(const Owner& owner, const std::string& lease_id);
  void unlink_from_parent_if_empty(const std::string& path);
  // Marks the entry `mark`, takes it and its index entries out and returns its lease;
  // nullopt when the id is not in the table.
  std::optional<Lease> take_out(const std::string& lease_id, LeaseState mark);
};

// What the manager's shared state is made of; UseTokens refer to it weakly.
struct ManagerCore {
  explicit ManagerCore(runtime::Clock& c) : clock(&c) {}
  std::mutex mu;
  State state;
  events::EventStream events{events::kEventCapacity};
  runtime::Clock* clock;
};

// Why begin_use gave no token.
struct UseRefused {
  enum class Kind : std::uint8_t { NotFound, Expiring, GracePending, Revoked, Released };
  Kind kind = Kind::NotFound;
  Owner owner;  // GracePending: the lease's owner
  std::string message() const;
};

// One use of a lease in progress; its end re-arms the lease's idle deadline and publishes
// UseEnded. Move-only; does not keep the manager alive.
class UseToken {
 public:
  UseToken(std::string lease_id, Instant started_at, std::weak_ptr<ManagerCore> core)
      : lease_id_(std::move(lease_id)), started_at_(started_at), core_(std::move(core)) {}
  UseToken(UseToken&& other) noexcept = default;
  UseToken& operator=(UseToken&& other) noexcept;
  UseToken(const UseToken&) = delete;
  UseToken& operator=(const UseToken&) = delete;
  ~UseToken() { end(); }

  const std::string& lease_id() const { return lease_id_; }
  Instant started_at() const { return started_at_; }

 private:
  void end();
  std::string lease_id_;
  Instant started_at_;
  std::weak_ptr<ManagerCore> core_;
};

// Thread-safety: every member may be called from any thread or coroutine. One mutex
// guards the state; it is held only for short synchronous sections, never across a
// provider call or a wait.
class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  struct Blocked {
    std::vector<OwnerSnapshot> holders;
  };
  struct CapacityExceeded {
    std::string_view scope;
    std::uint64_t current = 0;
    std::uint64_t max = 0;
  };
  using ReserveOutcome = std::variant<Reservation, Blocked, CapacityExceeded>;

  // The manager over `providers` (consulted in this order) on `clock`. Starts no task:
  // run background_loop() for expiry.
  static std::shared_ptr<ResourceManager> with_providers(
      std::vector<std::shared_ptr<ResourceProvider>> providers,
      runtime::Clock& clock = runtime::steady_clock());

  ResourceManager(std::vector<std::shared_ptr<ResourceProvider>> providers,
                  runtime::Clock& clock);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  runtime::Clock& clock() const { return *core_->clock; }

  // ---- acquisition ----
  // A lease id, or why not. Never queues. `ttl` zero: no expiry; absent: the provider's
  // default for the path. An acquisition abandoned while the provider creates the
  // resource is rolled back.
  boost::asio::awaitable<std::expected<std::string, AcquireError>> acquire(
      std::string path, Owner owner, AcquireMode mode, std::optional<Duration> ttl = {});
  // acquire() with the waiting option: a blocked request (or a full capacity whose
  // policy is Wait) queues on the path for `wait_timeout` (absent/zero: 60 s) per wait.
  boost::asio::awaitable<std::expected<std::string, AcquireError>> try_acquire_inner(
      std::string path, Owner owner, AcquireMode mode, std::optional<Duration> ttl, bool wait,
      std::optional<Duration> wait_timeout);
  // Holds the state lock (the caller's).
  ReserveOutcome attempt_reserve(State& state, const std::string& path, const AcquireMode& mode,
                                 const Owner& owner, const Capacity& capacity);
  std::optional<std::string> pick_lru_victim(const std::string& path, std::string_view scope,
                                             const Owner& owner, bool skip_own);
  boost::asio::awaitable<void> evict_lease(std::string lease_id);
  // False, with nothing stored and no event, when the placeholder is gone.
  bool commit_reservation(const Reservation& reservation, Lease& lease,
                          boost::json::value metadata, DeathPolicy death_policy);
  void rollback_reservation(const Reservation& reservation);
  boost::asio::awaitable<std::expected<void, AcquireError>> park_in_wait_queue(
      std::string path, Owner owner, AcquireMode mode, std::optional<Duration> timeout);
  // Merges an object patch into object metadata (existing keys keep their place); any
  // other patch replaces it. False when the lease is unknown.
  bool merge_metadata(const std::string& lease_id, const boost::json::value& patch);

  // ---- release, grants, queries ----
  boost::asio::awaitable<void> release(std::string lease_id);
  // Ends every lease at `path` and below; the ids ended.
  boost::asio::awaitable<std::vector<std::string>> revoke_path(std::string path,
                                                               std::string reason);
  void try_grant_waiters(const std::string& path);
  std::shared_ptr<Notify> notifier_for(const std::string& path);
  // Ends the lease's expiry for good (its ttl goes too, so no later use re-arms it).
  std::expected<void, RenewError> pin(const std::string& lease_id);
  std::optional<Lease> lease(const std::string& lease_id) const;
  std::vector<OwnerSnapshot> ownership(const std::string& path) const;
  std::vector<Lease> list_owned_by(const Owner& owner) const;
  std::vector<Lease> list_all_leases() const;
  void emit(events::ResourceEvent event);
  std::expected<UseToken, UseRefused> begin_use(const std::string& lease_id);
  events::EventReceiver subscribe() const { return core_->events.subscribe(); }

  // ---- expiry and owner death ----
  // Sleeps until the earliest deadline (at most 60 s), ends due idle leases, and repeats
  // until shutdown() or cancellation.
  boost::asio::awaitable<void> background_loop();
  std::optional<Instant> peek_next_deadline() const;
  boost::asio::awaitable<void> sweep_due_deadlines();
  boost::asio::awaitable<void> expire_lease(std::string lease_id);
  // Releases every lease of `owner` at once.
  boost::asio::awaitable<void> on_owner_died(Owner owner);
  void shutdown() { shutdown_notify_.notify_waiters(); }

  std::shared_ptr<ResourceProvider> pick_provider(std::string_view path) const;

 private:
  // Awaits the provider's on_dispose for at most kDisposeBound on the manager's clock and
  // logs `failure` with the error; a provider that takes longer is logged and left
  // running on its own.
  boost::asio::awaitable<void> dispose(std::shared_ptr<ResourceProvider> provider, Lease lease,
                                       std::string_view failure);
  Instant now() const { return core_->clock->now(); }

  std::vector<std::shared_ptr<ResourceProvider>> providers_;
  std::shared_ptr<ManagerCore> core_;
  Notify deadline_notify_;
  Notify shutdown_notify_;
  mutable std::mutex notifiers_mu_;
  std::unordered_map<std::string, std::shared_ptr<Notify>> path_notifiers_;
  std::uint64_t next_waiter_id_ = 0;  // guarded by the state mutex
};

// Whether `pattern` serves `path` (the rules of ResourceProvider::pattern).
bool pattern_matches(std::string_view pattern, std::string_view path);

}  // namespace nolva::resources
