#include "resources/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "util/ids.hpp"

namespace nolva::resources {

namespace path {

std::expected<void, std::string> validate(std::string_view p) {
  if (p.empty()) return std::unexpected(std::string("empty path"));
  if (p.front() != '/') return std::unexpected(fmt::format("path must start with /: {}", p));
  if (p.size() > 1 && p.back() == '/') {
    return std::unexpected(fmt::format("trailing slash not allowed: {}", p));
  }
  if (p.find("//") != std::string_view::npos) {
    return std::unexpected(fmt::format("double slash not allowed: {}", p));
  }
  return {};
}

std::optional<std::string_view> parent(std::string_view p) {
  const auto pos = p.rfind('/');
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  return p.substr(0, pos);
}

std::vector<std::string> ancestors(std::string_view p) {
  std::vector<std::string> out;
  for (auto cur = parent(p); cur; cur = parent(*cur)) out.emplace_back(*cur);
  return out;
}

}  // namespace path

namespace paths {
std::string tab(std::string_view client_id, std::string_view tab_id) {
  return fmt::format("/browser/clients/{}/tabs/{}", client_id, tab_id);
}
}  // namespace paths

std::string Owner::debug() const {
  switch (kind) {
    case Kind::Agent: return fmt::format("Agent {{ id: \"{}\" }}", text);
    case Kind::User: return fmt::format("User {{ account_id: \"{}\" }}", text);
    case Kind::System: break;
  }
  return fmt::format("System {{ reason: \"{}\" }}", text);
}

std::size_t OwnerHash::operator()(const Owner& o) const noexcept {
  return std::hash<std::string>{}(o.text) * 31 + static_cast<std::size_t>(o.kind);
}

std::string_view AcquireMode::code() const {
  switch (kind) {
    case Kind::Exclusive: return "X";
    case Kind::Shared: return "S";
    case Kind::IntentExclusive: return "IX";
    case Kind::IntentShared: return "IS";
    case Kind::Counting: break;
  }
  return "C";
}

std::string AcquireMode::debug() const {
  switch (kind) {
    case Kind::Exclusive: return "Exclusive";
    case Kind::Shared: return "Shared";
    case Kind::IntentExclusive: return "IntentExclusive";
    case Kind::IntentShared: return "IntentShared";
    case Kind::Counting: break;
  }
  return fmt::format("Counting {{ capacity: {} }}", capacity);
}

bool modes_compatible(const AcquireMode& requested, const AcquireMode& holder) {
  using K = AcquireMode::Kind;
  if (requested.kind == K::Exclusive || holder.kind == K::Exclusive) return false;
  // Shared and IntentExclusive exclude each other (and Shared excludes nothing else);
  // IntentExclusive, IntentShared and Counting get along with each other.
  const auto pair = [&](K a, K b) {
    return (requested.kind == a && holder.kind == b) || (requested.kind == b && holder.kind == a);
  };
  if (pair(K::Shared, K::IntentExclusive)) return false;
  return true;
}

std::string OwnerSnapshot::debug() const {
  return fmt::format("OwnerSnapshot {{ owner: {}, mode: {}, since: {}ns }}", owner.debug(),
                     mode.debug(), since.time_since_epoch().count());
}

std::string_view to_string(LeaseState s) {
  switch (s) {
    case LeaseState::Alive: return "Alive";
    case LeaseState::Expiring: return "Expiring";
    case LeaseState::GracePending: return "GracePending";
    case LeaseState::Revoked: return "Revoked";
    case LeaseState::Released: break;
  }
  return "Released";
}

AcquireError AcquireError::conflict(std::vector<OwnerSnapshot> holders) {
  AcquireError e;
  e.kind = Kind::Conflict;
  e.holders = std::move(holders);
  return e;
}

AcquireError AcquireError::capacity_exhausted(std::uint64_t current, std::uint64_t max,
                                              std::string_view scope) {
  AcquireError e;
  e.kind = Kind::CapacityExhausted;
  e.current = current;
  e.max = max;
  e.scope = scope;
  return e;
}

AcquireError AcquireError::simple(Kind kind, std::string text) {
  AcquireError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

AcquireError AcquireError::wait_timed_out(Duration waited) {
  AcquireError e;
  e.kind = Kind::WaitTimedOut;
  e.waited = waited;
  return e;
}

std::string AcquireError::message() const {
  switch (kind) {
    case Kind::Conflict: return "conflict: existing holders block this mode";
    case Kind::CapacityExhausted:
      return fmt::format("capacity exhausted at {}: {}/{}", scope, current, max);
    case Kind::ProviderCreationFailed: return fmt::format("provider creation failed: {}", text);
    case Kind::WaitTimedOut: return fmt::format("wait timed out after {}", format_duration(waited));
    case Kind::WaiterCancelled: return "waiter cancelled (owner died or explicit cancel)";
    case Kind::Deadlock: return fmt::format("deadlock detected; aborted lease {}", text);
    case Kind::InvalidPath: return fmt::format("invalid path: {}", text);
    case Kind::ReservationLost: break;
  }
  return fmt::format("reservation {} was taken away before it was granted", text);
}

std::string RenewError::debug() const {
  if (kind == Kind::NotFound) return "NotFound";
  return fmt::format("NotAlive({})", to_string(state));
}

namespace {
// `whole` units and `frac` parts of `scale` (a power of ten), trailing zeros dropped.
std::string decimal(std::int64_t whole, std::int64_t frac, int digits, std::string_view unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}
}  // namespace

std::string format_duration(Duration d) {
  const std::int64_t ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string new_lease_id() {
  std::string uuid = util::uuid_v4();
  std::erase(uuid, '-');
  return "lease_" + uuid;
}

}  // namespace nolva::resources
