#include "resources/manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace nolva::resources {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

std::vector<std::string_view> split_keep_empty(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Rolls a reservation back unless the acquisition got as far as its commit, so an
// acquisition abandoned while the provider creates the resource leaves no placeholder.
class ReservationGuard {
 public:
  ReservationGuard(ResourceManager& m, const Reservation& r) : m_(&m), r_(&r) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() { rollback(); }
  void rollback() {
    if (auto* m = std::exchange(m_, nullptr)) m->rollback_reservation(*r_);
  }
  void disarm() { m_ = nullptr; }

 private:
  ResourceManager* m_;
  const Reservation* r_;
};

// Runs a provider's on_dispose on its own so that the waiting side can stop waiting.
asio::awaitable<void> run_dispose(std::shared_ptr<ResourceProvider> provider, Lease lease,
                                  std::shared_ptr<std::atomic<bool>> finished,
                                  runtime::OneShotSender<std::expected<void, std::string>> tx) {
  std::expected<void, std::string> result;
  try {
    result = co_await provider->on_dispose(lease);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  tx.send(std::move(result));
  finished->store(true);
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view path) {
  if (pattern == "/**") return true;
  const auto pat = split_keep_empty(pattern);
  const auto segs = split_keep_empty(path);
  const bool tail = !pat.empty() && pat.back() == "**";
  const std::size_t fixed = tail ? pat.size() - 1 : pat.size();
  if (tail ? segs.size() < fixed : segs.size() != fixed) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (pat[i] != "*" && pat[i] != segs[i]) return false;
  }
  return true;
}

std::shared_ptr<ResourceManager> ResourceManager::with_providers(
    std::vector<std::shared_ptr<ResourceProvider>> providers, runtime::Clock& clock) {
  return std::make_shared<ResourceManager>(std::move(providers), clock);
}

ResourceManager::ResourceManager(std::vector<std::shared_ptr<ResourceProvider>> providers,
                                 runtime::Clock& clock)
    : providers_(std::move(providers)), core_(std::make_shared<ManagerCore>(clock)) {}

std::shared_ptr<ResourceProvider> ResourceManager::pick_provider(std::string_view path) const {
  for (const auto& p : providers_) {
    if (pattern_matches(p->pattern(), path)) return p;
  }
  return nullptr;
}

asio::awaitable<std::expected<std::string, AcquireError>> ResourceManager::acquire(
    std::string path, Owner owner, AcquireMode mode, std::optional<Duration> ttl) {
  if (auto valid = path::validate(path); !valid) {
    co_return std::unexpected(
        AcquireError::simple(AcquireError::Kind::InvalidPath, std::move(valid.error())));
  }
  co_return co_await try_acquire_inner(std::move(path), std::move(owner), mode, ttl, false,
                                       std::nullopt);
}

asio::awaitable<std::expected<std::string, AcquireError>> ResourceManager::try_acquire_inner(
    std::string path, Owner owner, AcquireMode mode, std::optional<Duration> ttl, bool wait,
    std::optional<Duration> wait_timeout) {
  const auto provider = pick_provider(path);
  std::optional<Duration> duration;
  if (ttl) {
    if (*ttl != Duration::zero()) duration = *ttl;
  } else if (provider) {
    duration = provider->default_ttl_for_path(path);
  }
  Capacity capacity;
  if (const auto parent = path::parent(path); provider && parent) {
    if (auto c = provider->capacity(*parent)) capacity = *c;
  }
  const DeathPolicy death = provider ? provider->death_policy() : DeathPolicy{kDefaultDeathGrace};

  for (;;) {
    ReserveOutcome outcome;
    {
      std::lock_guard lock(core_->mu);
      outcome = attempt_reserve(core_->state, path, mode, owner, capacity);
    }
    if (auto* reserved = std::get_if<Reservation>(&outcome)) {
      const Reservation r = std::move(*reserved);
      ReservationGuard guard(*this, r);
      Lease lease{r.lease_id, r.path, owner, mode, nullptr, r.reserved_at, std::nullopt};
      if (duration) lease.expires_at = lease.acquired_at + *duration;
      bj::value metadata;
      if (provider) {
        std::expected<bj::value, std::string> created;
        try {
          created = co_await provider->on_create(lease);
        } catch (const std::exception& e) {
          created = std::unexpected(std::string(e.what()));
        }
        if (!created) {
          guard.rollback();
          co_return std::unexpected(AcquireError::simple(
              AcquireError::Kind::ProviderCreationFailed, std::move(created.error())));
        }
        metadata = std::move(*created);
      }
      guard.disarm();
      if (!commit_reservation(r, lease, std::move(metadata), death)) {
        // The placeholder was swept meanwhile: nothing is granted, and the resource the
        // provider just made is disposed of again.
        if (provider) co_await dispose(provider, lease, "acquire: provider.on_dispose error");
        co_return std::unexpected(
            AcquireError::simple(AcquireError::Kind::ReservationLost, r.lease_id));
      }
      co_return r.lease_id;
    }
    if (auto* blocked = std::get_if<Blocked>(&outcome)) {
      if (wait) {
        auto parked = co_await park_in_wait_queue(path, owner, mode, wait_timeout);
        if (!parked) co_return std::unexpected(std::move(parked.error()));
        continue;
      }
      emit(events::Conflict{path, owner, mode, blocked->holders.size(), now()});
      co_return std::unexpected(AcquireError::conflict(std::move(blocked->holders)));
    }
    const auto full = std::get<CapacityExceeded>(outcome);
    if (capacity.on_full.kind == OnFull::Kind::EvictLru) {
      if (auto victim = pick_lru_victim(path, full.scope, owner, capacity.on_full.skip_own)) {
        co_await evict_lease(std::move(*victim));
        continue;
      }
    } else if (capacity.on_full.kind == OnFull::Kind::Wait && wait) {
      auto parked = co_await park_in_wait_queue(path, owner, mode, wait_timeout);
      if (!parked) co_return std::unexpected(std::move(parked.error()));
      continue;
    }
    emit(events::CapacityRejected{path, owner, full.scope, full.current, full.max, now()});
    co_return std::unexpected(AcquireError::capacity_exhausted(full.current, full.max, full.scope));
  }
}

ResourceManager::ReserveOutcome ResourceManager::attempt_reserve(State& state,
                                                                 const std::string& path,
                                                                 const AcquireMode& mode,
                                                                 const Owner& owner,
                                                                 const Capacity& capacity) {
  if (auto blockers = state.mode_compatible_at(path, mode)) return Blocked{std::move(*blockers)};
  if (mode.kind == AcquireMode::Kind::Counting) {
    // A counting mode admits at most `capacity` counting holders on the path.
    std::uint64_t counting = 0;
    if (const auto h = state.holders.find(path); h != state.holders.end()) {
      for (const auto& id : h->second) {
        const auto e = state.leases.find(id);
        if (e != state.leases.end() && e->second.lease.mode.kind == AcquireMode::Kind::Counting) {
          ++counting;
        }
      }
    }
    if (counting >= mode.capacity) return Blocked{};
  }
  const auto parent = path::parent(path);
  if (capacity.per_parent && parent) {
    const auto c = state.children.find(std::string(*parent));
    const std::uint64_t current = c == state.children.end() ? 0 : c->second.size();
    if (current >= *capacity.per_parent) {
      return CapacityExceeded{"per_parent", current, *capacity.per_parent};
    }
  }
  if (capacity.per_owner) {
    std::uint64_t current = 0;
    if (const auto o = state.by_owner.find(owner); o != state.by_owner.end()) {
      for (const auto& id : o->second) {
        const auto e = state.leases.find(id);
        if (e != state.leases.end() && path::parent(e->second.lease.path) == parent) ++current;
      }
    }
    if (current >= *capacity.per_owner) {
      return CapacityExceeded{"per_owner", current, *capacity.per_owner};
    }
  }
  Reservation r{owner, new_lease_id(), path, now()};
  LeaseEntry entry;
  entry.lease = Lease{r.lease_id, path, owner, mode, nullptr, r.reserved_at, std::nullopt};
  entry.last_used = r.reserved_at;
  entry.state = LeaseState::Expiring;
  state.leases.emplace(r.lease_id, std::move(entry));
  state.holders[path].push_back(r.lease_id);
  state.by_owner[owner].insert(r.lease_id);
  if (parent) state.children[std::string(*parent)].insert(path);
  return r;
}

std::optional<std::string> ResourceManager::pick_lru_victim(const std::string& path,
                                                            std::string_view scope,
                                                            const Owner& owner, bool skip_own) {
  const auto target = path::parent(path);
  std::lock_guard lock(core_->mu);
  const std::string* best = nullptr;
  Instant best_used{};
  for (const auto& [id, e] : core_->state.leases) {
    if (e.state != LeaseState::Alive || e.in_use != 0) continue;
    if (skip_own && e.lease.owner == owner) continue;
    if (path::parent(e.lease.path) != target) continue;
    if (scope == "per_owner") {
      if (e.lease.owner != owner) continue;
    } else if (scope != "per_parent") {
      continue;
    }
    if (best == nullptr || e.last_used < best_used) {
      best = &id;
      best_used = e.last_used;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

asio::awaitable<void> ResourceManager::evict_lease(std::string lease_id) {
  std::optional<Lease> victim;
  {
    std::lock_guard lock(core_->mu);
    const auto it = core_->state.leases.find(lease_id);
    if (it == core_->state.leases.end() || it->second.state != LeaseState::Alive) co_return;
    victim = core_->state.take_out(lease_id, LeaseState::Revoked);
  }
  if (auto provider = pick_provider(victim->path)) {
    co_await dispose(provider, *victim, "evict: provider.on_dispose error (state already cleaned)");
  }
  emit(events::Revoked{lease_id, victim->path, "evicted_lru", now()});
  notifier_for(victim->path)->notify_waiters();
  try_grant_waiters(victim->path);
}

bool ResourceManager::commit_reservation(const Reservation& r, Lease& lease, bj::value metadata,
                                         DeathPolicy death_policy) {
  lease.metadata = std::move(metadata);
  events::Acquired event{r.lease_id, r.path, r.owner, lease.mode, r.reserved_at};
  std::unique_lock lock(core_->mu);
  const auto it = core_->state.leases.find(r.lease_id);
  if (it == core_->state.leases.end()) return false;
  LeaseEntry& e = it->second;
  e.lease = lease;
  e.state = LeaseState::Alive;
  e.death_policy = death_policy;
  e.expires_at = lease.expires_at;
  e.last_used = r.reserved_at;
  e.ttl.reset();
  if (lease.expires_at) {
    e.ttl = std::max(Duration::zero(), *lease.expires_at - lease.acquired_at);
    core_->state.deadlines.emplace(*lease.expires_at, r.lease_id);
  }
  // Published under the lock, so no Released of this lease can precede it in the stream.
  emit(std::move(event));
  lock.unlock();
  if (lease.expires_at) deadline_notify_.notify_one();
  return true;
}

void ResourceManager::rollback_reservation(const Reservation& r) {
  {
    std::lock_guard lock(core_->mu);
    auto& st = core_->state;
    if (st.leases.erase(r.lease_id) > 0) {
      st.remove_holder(r.path, r.lease_id);
      st.remove_from_owner(r.owner, r.lease_id);
    }
    st.unlink_from_parent_if_empty(r.path);
  }
  notifier_for(r.path)->notify_waiters();
}

asio::awaitable<std::expected<void, AcquireError>> ResourceManager::park_in_wait_queue(
    std::string path, Owner owner, AcquireMode mode, std::optional<Duration> timeout) {
  auto [tx, rx] = runtime::oneshot<WaiterResult>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(core_->mu);
    id = ++next_waiter_id_;
    core_->state.waiters[path].push_back(Waiter{mode, std::move(tx), id});
  }
  emit(events::WaiterEnqueued{path, owner, mode, now()});
  const Duration limit = timeout && *timeout != Duration::zero() ? *timeout : kDefaultWait;
  auto waiting = runtime::with_timeout(limit, rx.receive(), clock());
  auto got = co_await std::move(waiting);
  if (!got) {
    std::lock_guard lock(core_->mu);
    if (const auto q = core_->state.waiters.find(path); q != core_->state.waiters.end()) {
      std::erase_if(q->second, [id](const Waiter& w) { return w.id == id; });
      if (q->second.empty()) core_->state.waiters.erase(q);
    }
    co_return std::unexpected(AcquireError::wait_timed_out(limit));
  }
  if (!*got) co_return std::unexpected(AcquireError::simple(AcquireError::Kind::WaiterCancelled));
  co_return std::expected<void, AcquireError>{};
}

bool ResourceManager::merge_metadata(const std::string& lease_id, const bj::value& patch) {
  std::lock_guard lock(core_->mu);
  const auto it = core_->state.leases.find(lease_id);
  if (it == core_->state.leases.end()) return false;
  bj::value& md = it->second.lease.metadata;
  if (md.is_object() && patch.is_object()) {
    for (const auto& [k, v] : patch.as_object()) md.as_object()[k] = v;
  } else {
    md = patch;
  }
  return true;
}

asio::awaitable<void> ResourceManager::dispose(std::shared_ptr<ResourceProvider> provider,
                                               Lease lease, std::string_view failure) {
  const auto log = logging::get("resources");
  auto [tx, rx] = runtime::oneshot<std::expected<void, std::string>>();
  const std::string id = lease.lease_id;
  auto ex = co_await asio::this_coro::executor;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(ex, run_dispose(std::move(provider), std::move(lease), finished, std::move(tx)),
                 "resources::dispose");
  // Most providers finish at once: give the dispose one turn before arming the bound,
  // whose timer costs more than the whole release otherwise.
  co_await asio::post(ex, asio::use_awaitable);
  std::optional<std::optional<std::expected<void, std::string>>> got;
  if (finished->load()) {
    auto ready = co_await rx.receive();
    got.emplace(std::move(ready));
  } else {
    auto bounded = runtime::with_timeout(kDisposeBound, rx.receive(), clock());
    got = co_await std::move(bounded);
  }
  if (!got) {
    log->warn("provider.on_dispose did not finish within {}; going on without it lease={}",
              format_duration(kDisposeBound), id);
    co_return;
  }
  if (*got && !**got) log->warn("{} lease={} error={}", failure, id, (**got).error());
}

}  // namespace nolva::resources
