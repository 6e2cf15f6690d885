#include <fmt/format.h>

#include <limits>

#include "resources/manager.hpp"

namespace nolva::resources {

namespace asio = boost::asio;

asio::awaitable<void> ResourceManager::release(std::string lease_id) {
  std::optional<Lease> gone;
  {
    std::lock_guard lock(core_->mu);
    gone = core_->state.take_out(lease_id, LeaseState::Released);
  }
  if (!gone) co_return;
  if (auto provider = pick_provider(gone->path)) {
    co_await dispose(provider, *gone, "provider.on_dispose error (state already cleaned)");
  }
  emit(events::Released{lease_id, now()});
  notifier_for(gone->path)->notify_waiters();
  try_grant_waiters(gone->path);
}

asio::awaitable<std::vector<std::string>> ResourceManager::revoke_path(std::string path,
                                                                       std::string reason) {
  std::vector<std::string> revoked;
  std::vector<std::pair<std::shared_ptr<ResourceProvider>, Lease>> disposals;
  {
    std::lock_guard lock(core_->mu);
    auto& st = core_->state;
    const std::string prefix = path + "/";
    std::vector<std::string> ids;
    for (const auto& [key, list] : st.holders) {
      if (key == path || key.starts_with(prefix)) ids.insert(ids.end(), list.begin(), list.end());
    }
    for (const auto& id : ids) {
      if (auto e = st.leases.find(id); e != st.leases.end()) e->second.state = LeaseState::Revoked;
    }
    for (const auto& id : ids) {
      auto lease = st.take_out(id, LeaseState::Revoked);
      if (!lease) continue;
      emit(events::Revoked{id, lease->path, reason, now()});
      revoked.push_back(id);
      if (auto provider = pick_provider(lease->path)) {
        disposals.emplace_back(std::move(provider), std::move(*lease));
      }
    }
  }
  for (auto& [provider, lease] : disposals) {
    co_await dispose(provider, std::move(lease), "revoke: provider.on_dispose error");
  }
  notifier_for(path)->notify_waiters();
  try_grant_waiters(path);
  co_return revoked;
}

void ResourceManager::try_grant_waiters(const std::string& path) {
  for (;;) {
    std::optional<runtime::OneShotSender<WaiterResult>> tx;
    {
      std::lock_guard lock(core_->mu);
      auto& st = core_->state;
      const auto q = st.waiters.find(path);
      if (q == st.waiters.end() || q->second.empty()) return;
      // The front waiter decides: nobody overtakes an earlier request.
      if (st.mode_compatible_at(path, q->second.front().mode)) return;
      tx = std::move(q->second.front().tx);
      q->second.pop_front();
      if (q->second.empty()) st.waiters.erase(q);
    }
    if (tx) tx->send(std::string("grant"));  // a gone receiver is simply skipped
  }
}

std::shared_ptr<Notify> ResourceManager::notifier_for(const std::string& path) {
  std::lock_guard lock(notifiers_mu_);
  auto& n = path_notifiers_[path];
  if (!n) n = std::make_shared<Notify>();
  return n;
}

std::expected<void, RenewError> ResourceManager::pin(const std::string& lease_id) {
  {
    std::lock_guard lock(core_->mu);
    const auto it = core_->state.leases.find(lease_id);
    if (it == core_->state.leases.end()) return std::unexpected(RenewError{});
    LeaseEntry& e = it->second;
    if (e.state != LeaseState::Alive) {
      return std::unexpected(RenewError{RenewError::Kind::NotAlive, e.state});
    }
    e.expires_at.reset();
    e.lease.expires_at.reset();
    // Without the ttl the next end of a use would arm a deadline again.
    e.ttl.reset();
  }
  emit(events::Renewed{lease_id, std::nullopt});
  return {};
}

std::optional<Lease> ResourceManager::lease(const std::string& lease_id) const {
  std::lock_guard lock(core_->mu);
  const auto it = core_->state.leases.find(lease_id);
  if (it == core_->state.leases.end()) return std::nullopt;
  return it->second.lease;
}

std::vector<OwnerSnapshot> ResourceManager::ownership(const std::string& path) const {
  std::lock_guard lock(core_->mu);
  std::vector<OwnerSnapshot> out;
  const auto h = core_->state.holders.find(path);
  if (h == core_->state.holders.end()) return out;
  for (const auto& id : h->second) {
    const auto e = core_->state.leases.find(id);
    if (e == core_->state.leases.end()) continue;
    out.push_back({e->second.lease.owner, e->second.lease.mode, e->second.lease.acquired_at});
  }
  return out;
}

std::vector<Lease> ResourceManager::list_owned_by(const Owner& owner) const {
  std::lock_guard lock(core_->mu);
  std::vector<Lease> out;
  const auto o = core_->state.by_owner.find(owner);
  if (o == core_->state.by_owner.end()) return out;
  for (const auto& id : o->second) {
    if (const auto e = core_->state.leases.find(id); e != core_->state.leases.end()) {
      out.push_back(e->second.lease);
    }
  }
  return out;
}

std::vector<Lease> ResourceManager::list_all_leases() const {
  std::lock_guard lock(core_->mu);
  std::vector<Lease> out;
  out.reserve(core_->state.leases.size());
  for (const auto& [id, e] : core_->state.leases) out.push_back(e.lease);
  return out;
}

void ResourceManager::emit(events::ResourceEvent event) { core_->events.send(std::move(event)); }

std::expected<UseToken, UseRefused> ResourceManager::begin_use(const std::string& lease_id) {
  const Instant at = now();
  std::string path;
  {
    std::lock_guard lock(core_->mu);
    auto& st = core_->state;
    const auto it = st.leases.find(lease_id);
    if (it == st.leases.end()) return std::unexpected(UseRefused{});
    LeaseEntry& e = it->second;
    switch (e.state) {
      case LeaseState::Alive: break;
      case LeaseState::Expiring: return std::unexpected(UseRefused{UseRefused::Kind::Expiring});
      case LeaseState::GracePending:
        return std::unexpected(UseRefused{UseRefused::Kind::GracePending, e.lease.owner});
      case LeaseState::Revoked: return std::unexpected(UseRefused{UseRefused::Kind::Revoked});
      case LeaseState::Released: return std::unexpected(UseRefused{UseRefused::Kind::Released});
    }
    if (e.in_use < std::numeric_limits<std::uint32_t>::max()) ++e.in_use;
    e.last_used = at;
    path = e.lease.path;
    // A use of a tab is also a use of the leases above it, for eviction order.
    for (const auto& ancestor : path::ancestors(path)) {
      const auto h = st.holders.find(ancestor);
      if (h == st.holders.end()) continue;
      for (const auto& id : h->second) {
        if (auto a = st.leases.find(id); a != st.leases.end()) a->second.last_used = at;
      }
    }
  }
  emit(events::UseStarted{lease_id, at});
  return UseToken(lease_id, at, core_);
}

std::string UseRefused::message() const {
  switch (kind) {
    case Kind::NotFound: return "lease not found";
    case Kind::Expiring: return "lease is expiring";
    case Kind::GracePending: return fmt::format("lease is in owner-death grace ({})", owner.debug());
    case Kind::Revoked: return "revoked by manager";
    case Kind::Released: break;
  }
  return "lease was released";
}

UseToken& UseToken::operator=(UseToken&& other) noexcept {
  if (this != &other) {
    end();
    lease_id_ = std::move(other.lease_id_);
    started_at_ = other.started_at_;
    core_ = std::move(other.core_);
  }
  return *this;
}

void UseToken::end() {
  auto core = std::exchange(core_, {}).lock();
  if (!core) return;  // moved from, or the manager is gone
  std::lock_guard lock(core->mu);
  const Instant at = core->clock->now();
  auto& st = core->state;
  if (const auto it = st.leases.find(lease_id_); it != st.leases.end()) {
    LeaseEntry& e = it->second;
    if (e.in_use > 0) --e.in_use;
    e.last_used = at;
    if (e.ttl) {
      e.expires_at = at + *e.ttl;
      e.lease.expires_at = e.expires_at;
      st.deadlines.emplace(*e.expires_at, lease_id_);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - started_at_).count();
  core->events.send(events::UseEnded{lease_id_, static_cast<std::uint64_t>(ms < 0 ? 0 : ms), at});
}

}  // namespace nolva::resources
