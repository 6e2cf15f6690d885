#pragma once

// How a family of resources plugs into the lease manager.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "resources/types.hpp"

namespace nolva::resources {

struct OnFull {
  enum class Kind : std::uint8_t { Reject, EvictLru, Wait };
  Kind kind = Kind::Reject;
  bool skip_own = false;  // EvictLru: never evict the requester's own leases

  static OnFull reject() { return {}; }
  static OnFull evict_lru(bool skip_own) { return {Kind::EvictLru, skip_own}; }
  static OnFull wait() { return {Kind::Wait}; }
  friend bool operator==(const OnFull&, const OnFull&) = default;
};

// Limits on the children of one parent path. Absent limits are unlimited.
struct Capacity {
  std::optional<std::uint64_t> per_parent;  // distinct child paths under the parent
  std::optional<std::uint64_t> per_owner;   // leases of one owner on children of the parent
  OnFull on_full;
};

struct DeathPolicy {
  Duration grace{};
};

// One family of resources. Shared by the manager and whoever made it; every member may be
// called from any thread, several leases at a time.
class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;

  // "/**" serves every path; otherwise "*" matches one segment and a last "**" any number
  // of further segments (see ResourceManager::pick_provider).
  virtual std::string pattern() const = 0;
  // Limits for the children of `parent`; nullopt means none.
  virtual std::optional<Capacity> capacity(std::string_view parent) const = 0;
  virtual Duration default_ttl() const = 0;
  // The lease duration used when the caller gives none.
  virtual Duration default_ttl_for_path(std::string_view path) const = 0;
  virtual DeathPolicy death_policy() const = 0;
  // Called with the reserved lease before it is committed: its first metadata, or an
  // error text that aborts the acquisition.
  virtual boost::asio::awaitable<std::expected<boost::json::value, std::string>> on_create(
      const Lease& lease) = 0;
  // Called after the lease left the manager's state; an error is only logged. The manager
  // waits a bounded time for it (kDisposeBound) and goes on without it after that.
  virtual boost::asio::awaitable<std::expected<void, std::string>> on_dispose(
      const Lease& lease) = 0;
};

}  // namespace nolva::resources
