#include <algorithm>

#include "resources/manager.hpp"

namespace nolva::resources {

std::optional<std::vector<OwnerSnapshot>> State::mode_compatible_at(
    std::string_view path, const AcquireMode& mode) const {
  const auto h = holders.find(std::string(path));
  if (h == holders.end()) return std::nullopt;
  std::vector<OwnerSnapshot> blockers;
  for (const auto& id : h->second) {
    const auto e = leases.find(id);
    if (e == leases.end()) continue;
    const Lease& l = e->second.lease;
    if (!modes_compatible(mode, l.mode)) blockers.push_back({l.owner, l.mode, l.acquired_at});
  }
  if (blockers.empty()) return std::nullopt;
  return blockers;
}

void State::remove_holder(const std::string& path, const std::string& lease_id) {
  const auto h = holders.find(path);
  if (h == holders.end()) return;
  std::erase(h->second, lease_id);
  if (h->second.empty()) holders.erase(h);
}

void State::remove_from_owner(const Owner& owner, const std::string& lease_id) {
  const auto o = by_owner.find(owner);
  if (o == by_owner.end()) return;
  o->second.erase(lease_id);
  if (o->second.empty()) by_owner.erase(o);
}

void State::unlink_from_parent_if_empty(const std::string& path) {
  if (holders.contains(path)) return;
  if (const auto c = children.find(path); c != children.end() && !c->second.empty()) return;
  // One level is enough: a reservation records a path only under its immediate parent.
  const auto parent = path::parent(path);
  if (!parent) return;
  const auto c = children.find(std::string(*parent));
  if (c == children.end()) return;
  c->second.erase(path);
  if (c->second.empty()) children.erase(c);
}

std::optional<Lease> State::take_out(const std::string& lease_id, LeaseState mark) {
  const auto it = leases.find(lease_id);
  if (it == leases.end()) return std::nullopt;
  it->second.state = mark;
  Lease lease = std::move(it->second.lease);
  leases.erase(it);
  remove_holder(lease.path, lease_id);
  remove_from_owner(lease.owner, lease_id);
  unlink_from_parent_if_empty(lease.path);
  return lease;
}

}  // namespace nolva::resources
