#include <boost/asio/experimental/awaitable_operators.hpp>

#include "resources/manager.hpp"

namespace nolva::resources {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> ResourceManager::background_loop() {
  // Keeps the manager alive while the loop runs.
  auto self = shared_from_this();
  for (;;) {
    const auto next = peek_next_deadline();
    const Instant wake = next ? *next : now() + kIdleSweep;
    auto sleep = clock().sleep_until(wake);
    auto poked = deadline_notify_.notified();
    auto stop = shutdown_notify_.notified();
    auto race = std::move(sleep) || std::move(poked) || std::move(stop);
    const auto woke = co_await std::move(race);
    if (woke.index() == 2) co_return;
    if (woke.index() == 1) continue;  // a new lease may have an earlier deadline
    co_await sweep_due_deadlines();
  }
}

std::optional<Instant> ResourceManager::peek_next_deadline() const {
  std::lock_guard lock(core_->mu);
  if (core_->state.deadlines.empty()) return std::nullopt;
  return core_->state.deadlines.top().first;
}

asio::awaitable<void> ResourceManager::sweep_due_deadlines() {
  const Instant at = now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(core_->mu);
    auto& st = core_->state;
    while (!st.deadlines.empty() && st.deadlines.top().first <= at) {
      std::string id = st.deadlines.top().second;
      st.deadlines.pop();
      const auto e = st.leases.find(id);
      // Stale elements (lease gone, pinned, or given a later deadline) are dropped.
      if (e != st.leases.end() && e->second.expires_at && *e->second.expires_at <= at) {
        due.push_back(std::move(id));
      }
    }
  }
  for (auto& id : due) co_await expire_lease(std::move(id));
}

asio::awaitable<void> ResourceManager::expire_lease(std::string lease_id) {
  std::optional<Lease> gone;
  {
    std::lock_guard lock(core_->mu);
    auto& st = core_->state;
    const Instant at = now();
    const auto it = st.leases.find(lease_id);
    if (it == st.leases.end()) co_return;
    LeaseEntry& e = it->second;
    if (e.state != LeaseState::Alive || !e.expires_at || *e.expires_at > at) co_return;
    if (e.in_use != 0) {
      // In use: not idle, so it lives another ttl.
      if (e.ttl) {
        e.expires_at = at + *e.ttl;
        e.lease.expires_at = e.expires_at;
        st.deadlines.emplace(*e.expires_at, lease_id);
      }
      co_return;
    }
    gone = st.take_out(lease_id, LeaseState::Expiring);
  }
  if (auto provider = pick_provider(gone->path)) {
    co_await dispose(provider, *gone, "expire: provider.on_dispose error");
  }
  notifier_for(gone->path)->notify_waiters();
  try_grant_waiters(gone->path);
  emit(events::Expired{lease_id, now()});
}

asio::awaitable<void> ResourceManager::on_owner_died(Owner owner) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(core_->mu);
    const auto o = core_->state.by_owner.find(owner);
    if (o != core_->state.by_owner.end()) ids.assign(o->second.begin(), o->second.end());
  }
  if (ids.empty()) co_return;
  // The sweep is immediate: an agent that ended holds nothing, even for a grace period.
  emit(events::OwnerDeathGraceStarted{owner, now(), ids.size()});
  for (auto& id : ids) co_await release(std::move(id));
  emit(events::OwnerDeathSwept{owner, now(), ids.size()});
}

}  // namespace nolva::resources
