#include "dispatch/router.hpp"

#include <algorithm>
#include <set>

#include "dispatch/gates.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {

namespace {
auto log() { return logging::get("dispatch::router"); }
}  // namespace

// ------------------------------------------------------------------ inbox

PriorityInbox PriorityInbox::with_capacities(std::size_t now, std::size_t next, std::size_t later) {
  return PriorityInbox{runtime::Channel<DispatchTask>(std::max<std::size_t>(now, 1)),
                       runtime::Channel<DispatchTask>(std::max<std::size_t>(next, 1)),
                       runtime::Channel<DispatchTask>(std::max<std::size_t>(later, 1))};
}

const runtime::Channel<DispatchTask>& PriorityInbox::for_priority(DispatchPriority p) const {
  switch (p) {
    case DispatchPriority::Now:
      return now;
    case DispatchPriority::Next:
      return next;
    case DispatchPriority::Later:
      break;
  }
  return later;
}

std::optional<DispatchTask> PriorityInbox::try_take() const {
  if (auto t = now.try_receive()) return t;
  if (auto t = next.try_receive()) return t;
  return later.try_receive();
}

void PriorityInbox::close() const {
  now.close();
  next.close();
  later.close();
}

bool offer_to_inbox(const PriorityInbox& inbox, const DispatchTask& task,
                    std::optional<DispatchPriority> priority_override) {
  DispatchTask copy = task;
  if (priority_override) copy.priority = *priority_override;
  const auto& channel = inbox.for_priority(copy.priority);
  return channel.try_send(std::move(copy));
}

// ------------------------------------------------------------------ dedup, affinity

bool DispatchDedup::is_duplicate(const std::string& key, std::chrono::steady_clock::time_point now) {
  // Expired keys go as they are met, and all of them when the map grows large.
  if (seen_.size() > 4096) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second >= ttl_; });
  }
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < ttl_) return true;
  seen_[key] = now;
  return false;
}

bool ConversationAffinity::bind(const std::string& conversation_id, const std::string& agent_id) {
  if (auto it = binding_.find(conversation_id); it != binding_.end()) {
    return it->second == agent_id;
  }
  binding_[conversation_id] = agent_id;
  ++count_[agent_id];
  return true;
}

void ConversationAffinity::unbind_conversation(const std::string& conversation_id) {
  auto it = binding_.find(conversation_id);
  if (it == binding_.end()) return;
  if (auto c = count_.find(it->second); c != count_.end() && c->second > 0) --c->second;
  binding_.erase(it);
}

void ConversationAffinity::unbind_agent(const std::string& agent_id) {
  std::erase_if(binding_, [&](const auto& kv) { return kv.second == agent_id; });
  count_.erase(agent_id);
}

std::optional<std::string> ConversationAffinity::pick_least_loaded(
    const std::vector<std::string>& agents) const {
  std::optional<std::string> best;
  uint64_t best_count = 0;
  for (const auto& a : agents) {
    const auto c = agent_binding_count(a);
    if (!best || c < best_count) {
      best = a;
      best_count = c;
    }
  }
  return best;
}

uint64_t ConversationAffinity::agent_binding_count(const std::string& agent_id) const {
  auto it = count_.find(agent_id);
  return it == count_.end() ? 0 : it->second;
}

std::optional<std::string> ConversationAffinity::bound(const std::string& conversation_id) const {
  auto it = binding_.find(conversation_id);
  if (it == binding_.end()) return std::nullopt;
  return it->second;
}

// ------------------------------------------------------------------ router

DispatchRouter::DispatchRouter(std::shared_ptr<DispatchQueueStore> store,
                               std::shared_ptr<DispatchTracker> tracker)
    : store_(std::move(store)), tracker_(std::move(tracker)) {}

bool DispatchRouter::Entry::has_capacity() const {
  if (!in_flight) return true;
  const uint64_t before = in_flight->fetch_add(1);
  in_flight->fetch_sub(1);
  return before < *subscription.max_concurrent;
}

void DispatchRouter::register_subscriber(std::string agent_id, DispatchSubscription subscription,
                                         PriorityInbox inbox,
                                         std::optional<std::string> dynamic_subscription_id) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::shared_ptr<std::atomic<uint64_t>> gate;
  if (subscription.max_concurrent) gate = std::make_shared<std::atomic<uint64_t>>(0);
  entries_.push_back({std::move(subscription), std::move(gate), std::move(agent_id),
                      std::move(dynamic_subscription_id), std::move(inbox)});
}

void DispatchRouter::remove_agent(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.agent_id == agent_id; });
  affinity_.unbind_agent(agent_id);
}

void DispatchRouter::remove_dynamic_subscription(const std::string& subscription_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.dynamic_id == subscription_id; });
}

void DispatchRouter::set_triggers(SystemTriggers triggers) {
  std::lock_guard lock(mu_);
  triggers_ = std::move(triggers);
}

void DispatchRouter::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  entries_.clear();
  triggers_ = {};
}

void DispatchRouter::forget(const std::string& dispatch_id) {
  std::lock_guard lock(mu_);
  dedup_.forget(dispatch_id);
}

void DispatchRouter::prune_debounce(Clock::time_point cutoff) {
  std::lock_guard lock(mu_);
  std::erase_if(debounce_, [&](const auto& kv) { return kv.second <= cutoff; });
}

std::vector<std::string> DispatchRouter::list_task_types() const {
  std::lock_guard lock(mu_);
  std::set<std::string> types;
  for (const auto& e : entries_) types.insert(e.subscription.task_types.begin(), e.subscription.task_types.end());
  return {types.begin(), types.end()};
}

std::size_t DispatchRouter::subscriber_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool DispatchRouter::should_debounce(const std::string& key, uint64_t window_ms,
                                     Clock::time_point now) {
  const auto window = std::chrono::milliseconds(std::min(window_ms, kMaxDebounceMs));
  auto it = debounce_.find(key);
  if (it != debounce_.end()) {
    const auto since = now > it->second ? now - it->second : Clock::duration::zero();
    if (since < window) return true;
  }
  debounce_[key] = now;
  return false;
}

bool DispatchRouter::matches(const Entry& e, const DispatchTask& task) {
  const auto& s = e.subscription;
  if (!s.matches_type(task.task_type)) return false;
  if (s.lanes.empty() ? task.lane != DispatchLane::Business
                      : std::find(s.lanes.begin(), s.lanes.end(), task.lane) == s.lanes.end()) {
    return false;
  }
  if (!s.domains.empty() &&
      std::find(s.domains.begin(), s.domains.end(), task.domain) == s.domains.end()) {
    return false;
  }
  if (s.filter && !s.filter->matches(task)) return false;
  if (s.condition_ast) {
    if (!warned_condition_) {
      warned_condition_ = true;
      log()->warn("subscription condition not evaluated (no condition language); "
                  "subscription matches nothing agent_id={}", e.agent_id);
    }
    return false;
  }
  return true;
}

std::optional<std::size_t> DispatchRouter::pick_exclusive(
    const std::vector<std::size_t>& matched) const {
  for (auto i : matched) {
    if (entries_[i].has_capacity()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> DispatchRouter::pick_round_robin(const DispatchTask& task,
                                                            const std::vector<std::size_t>& matched) {
  const std::size_t n = matched.size();
  auto& cursor = round_robin_[task.task_type];
  const std::size_t start = static_cast<std::size_t>(cursor % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t pos = (start + k) % n;
    if (entries_[matched[pos]].has_capacity()) {
      cursor = pos + 1;
      return matched[pos];
    }
  }
  return std::nullopt;
}

DispatchRouter::Plan DispatchRouter::pick_affinity(const DispatchTask& task,
                                                   const std::vector<std::size_t>& matched) {
  auto single = [&](std::optional<std::size_t> i) {
    if (!i) return Plan{RouteStatus::ConcurrencyFull, {}, false};
    return Plan{RouteStatus::Delivered, {delivery_of(entries_[*i])}, false};
  };
  if (!task.conversation_id || task.conversation_id->empty()) return single(pick_exclusive(matched));
  const auto& conv = *task.conversation_id;
  auto first_of = [&](const std::string& agent) -> std::optional<std::size_t> {
    for (auto i : matched) {
      if (entries_[i].agent_id == agent) return i;
    }
    return std::nullopt;
  };
  if (auto bound = affinity_.bound(conv)) {
    if (auto i = first_of(*bound)) {
      if (!entries_[*i].has_capacity()) {
        log()->warn("Affinity agent at concurrency limit — task queued agent_id={} conv_id={}",
                    *bound, conv);
        return {RouteStatus::ConcurrencyFull, {}, false};
      }
      log()->debug("Affinity hit — routed to bound agent agent_id={} conv_id={}", *bound, conv);
      return single(i);
    }
    affinity_.unbind_conversation(conv);
  }
  std::vector<std::string> candidates;
  for (auto i : matched) candidates.push_back(entries_[i].agent_id);
  const auto chosen = affinity_.pick_least_loaded(candidates);
  affinity_.bind(conv, *chosen);
  const auto i = first_of(*chosen);
  if (!entries_[*i].has_capacity()) return {RouteStatus::ConcurrencyFull, {}, false};
  log()->info("Affinity bound new conversation to agent agent_id={} conv_id={} load={}", *chosen,
              conv, affinity_.agent_binding_count(*chosen));
  return single(i);
}

DispatchRouter::Plan DispatchRouter::decide(const DispatchTask& task) {
  if (closed_) return {RouteStatus::NoSubscriber, {}, false};
  if (task.targeted_agent) {
    for (const auto& e : entries_) {
      if (e.agent_id == *task.targeted_agent) {
        return {RouteStatus::Delivered, {delivery_of(e)}, false};
      }
    }
    log()->warn(
        "route_to_named_agent: target subscriber not present (offline / unsubscribed) "
        "dispatch_id={} target={}",
        task.id, *task.targeted_agent);
    return {RouteStatus::NoSubscriber, {}, false};
  }
  if (try_handle(task, triggers_)) return {RouteStatus::SystemHandled, {}, false};

  std::vector<std::size_t> matched;
  RoutingStrategy strategy = RoutingStrategy::Broadcast;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!matches(entries_[i], task)) continue;
    matched.push_back(i);
    if (strategy_rank(entries_[i].subscription.routing_strategy) > strategy_rank(strategy)) {
      strategy = entries_[i].subscription.routing_strategy;
    }
  }
  if (matched.empty()) return {RouteStatus::NoSubscriber, {}, false};

  switch (strategy) {
    case RoutingStrategy::Exclusive: {
      auto i = pick_exclusive(matched);
      if (!i) return {RouteStatus::ConcurrencyFull, {}, false};
      return {RouteStatus::Delivered, {delivery_of(entries_[*i])}, false};
    }
    case RoutingStrategy::RoundRobin: {
      auto i = pick_round_robin(task, matched);
      if (!i) return {RouteStatus::ConcurrencyFull, {}, false};
      return {RouteStatus::Delivered, {delivery_of(entries_[*i])}, false};
    }
    case RoutingStrategy::AffinityFirst:
      return pick_affinity(task, matched);
    case RoutingStrategy::Broadcast:
      break;
  }
  const auto now = Clock::now();
  Plan plan{RouteStatus::Delivered, {}, false};
  for (auto i : matched) {
    const auto& e = entries_[i];
    if (e.subscription.debounce_ms &&
        should_debounce(e.agent_id + ":" + task.task_type, *e.subscription.debounce_ms, now)) {
      continue;
    }
    if (!e.has_capacity()) continue;
    plan.deliveries.push_back(delivery_of(e));
  }
  if (plan.deliveries.empty()) return {RouteStatus::Debounced, {}, false};
  plan.fork = plan.deliveries.size() > 1 && store_;
  return plan;
}

boost::asio::awaitable<RouteOutcome> DispatchRouter::route(DispatchTask task) {
  {
    std::lock_guard lock(mu_);
    if (dedup_.is_duplicate(task.id, Clock::now())) {
      co_return RouteOutcome{RouteStatus::Debounced, {}, true};
    }
  }
  auto derived = derive_tasks(task);
  auto first = route_single(std::move(task), true);
  RouteOutcome outcome = co_await std::move(first);
  for (auto& d : derived) {
    auto follow = route_single(std::move(d), false);
    co_await std::move(follow);
  }
  co_return outcome;
}

boost::asio::awaitable<RouteOutcome> DispatchRouter::route_single(DispatchTask task,
                                                                  bool persisted) {
  Plan plan;
  {
    std::lock_guard lock(mu_);
    plan = decide(task);
  }
  if (plan.status != RouteStatus::Delivered || plan.deliveries.empty()) {
    co_return RouteOutcome{plan.status, {}, false};
  }
  // A task without a row (a derived follow-up) cannot be forked: each receiver gets a copy.
  if (plan.fork && persisted) co_return co_await deliver_forked(std::move(task), std::move(plan));
  co_return co_await deliver_claimed(std::move(task), std::move(plan));
}

boost::asio::awaitable<RouteOutcome> DispatchRouter::deliver_claimed(DispatchTask task, Plan plan) {
  // Without a store (or for an in-memory broadcast) every receiver just gets its copy.
  if (!store_) {
    RouteOutcome out{RouteStatus::Delivered, {}, false};
    for (const auto& d : plan.deliveries) {
      if (offer_to_inbox(d.inbox, task, d.priority_override)) out.agents.push_back(d.agent_id);
    }
    if (out.agents.empty()) out = {RouteStatus::ConcurrencyFull, {}, true};
    co_return out;
  }
  const auto& first = plan.deliveries.front();
  enum class Claim { Won, Lost, NoRow };
  auto claim_op = runtime::blocking([&]() -> Claim {
    const int64_t lease_until = lease_deadline_now(kLeaseMs);
    try {
      auto row = store_->mark_claimed(task.id, first.agent_id, lease_until);
      if (!row) {
        log()->trace(
            "dispatch_queue.mark_claimed: row not pending (missing or already claimed) "
            "dispatch_id={} agent_id={}",
            task.id, first.agent_id);
        return store_->get(task.id) ? Claim::Lost : Claim::NoRow;
      }
      log()->trace("dispatch_queue.mark_claimed dispatch_id={} agent_id={} lease_until={} attempt={}",
                   task.id, first.agent_id, lease_until, row->attempt);
      if (tracker_) tracker_->claimed(task, first.agent_id, lease_until, row->attempt);
      return Claim::Won;
    } catch (const std::exception& e) {
      // The task is delivered all the same; the row keeps its state.
      log()->warn("dispatch_queue.mark_claimed failed dispatch_id={} agent_id={} error={}",
                  task.id, first.agent_id, e.what());
      return Claim::NoRow;
    }
  });
  const Claim claim = co_await std::move(claim_op);
  if (claim == Claim::Lost) {
    // Another copy of this task holds (or ended) the row: this copy delivers nothing.
    co_return RouteOutcome{RouteStatus::Debounced, {}, true};
  }
  RouteOutcome out{RouteStatus::Delivered, {}, false};
  for (const auto& d : plan.deliveries) {
    if (offer_to_inbox(d.inbox, task, d.priority_override)) out.agents.push_back(d.agent_id);
  }
  if (out.agents.empty()) {
    log()->warn("dispatch inbox full or closed; row left pending for re-send dispatch_id={} agent_id={}",
                task.id, first.agent_id);
    if (claim == Claim::Won) {
      auto release = runtime::blocking([&] {
        try {
          store_->release_claim(task.id, first.agent_id);
        } catch (const std::exception& e) {
          log()->warn("dispatch_queue.release_claim failed dispatch_id={} error={}", task.id,
                      e.what());
        }
      });
      co_await std::move(release);
    }
    co_return RouteOutcome{RouteStatus::ConcurrencyFull, {}, true};
  }
  co_return out;
}

boost::asio::awaitable<RouteOutcome> DispatchRouter::deliver_forked(DispatchTask task, Plan plan) {
  const int64_t lease_until = lease_deadline_now(kLeaseMs);
  std::vector<ForkChild> children;
  for (const auto& d : plan.deliveries) {
    DispatchTask child = task;
    child.id = new_dispatch_id();
    child.causation_id = task.id;
    child.targeted_agent = d.agent_id;
    child.timestamp = util::now_ms();
    children.push_back({std::move(child), d.agent_id, lease_until});
  }
  enum class Fork { Done, NotPending, Failed };
  auto fork_op = runtime::blocking([&]() -> Fork {
    try {
      auto outcome = store_->fork(task.id, children);
      if (!outcome.forked) {
        log()->debug(
            "fork aborted: parent not pending (cancelled / already forked / raced) parent_id={} "
            "prev_state={}",
            task.id, outcome.prev_state);
        return Fork::NotPending;
      }
    } catch (const std::exception& e) {
      log()->warn("fork failed; falling back to legacy in-memory broadcast parent_id={} error={}",
                  task.id, e.what());
      return Fork::Failed;
    }
    if (tracker_) {
      std::vector<std::string> ids;
      for (const auto& c : children) ids.push_back(c.task.id);
      tracker_->forked(task, ids, "broadcast");
      for (const auto& c : children) {
        tracker_->record(c.task, "queued", c.agent_id);
        tracker_->claimed(c.task, c.agent_id, lease_until, 1);
      }
    }
    return Fork::Done;
  });
  const Fork fork = co_await std::move(fork_op);
  if (fork == Fork::NotPending) co_return RouteOutcome{RouteStatus::Filtered, {}, true};
  if (fork == Fork::Failed) {
    co_return co_await deliver_claimed(std::move(task), std::move(plan));
  }
  RouteOutcome out{RouteStatus::Delivered, {}, false};
  std::vector<const ForkChild*> refused;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& d = plan.deliveries[i];
    if (offer_to_inbox(d.inbox, children[i].task, d.priority_override)) {
      out.agents.push_back(d.agent_id);
    } else {
      refused.push_back(&children[i]);
    }
  }
  if (!refused.empty()) {
    // The children stay pending (targeted at their agent) for the reaper's re-send.
    auto release = runtime::blocking([&] {
      for (const auto* c : refused) {
        log()->warn("dispatch inbox full or closed; row left pending for re-send dispatch_id={} "
                    "agent_id={}",
                    c->task.id, c->agent_id);
        try {
          store_->release_claim(c->task.id, c->agent_id);
        } catch (const std::exception& e) {
          log()->warn("dispatch_queue.release_claim failed dispatch_id={} error={}", c->task.id,
                      e.what());
        }
      }
    });
    co_await std::move(release);
  }
  // The parent row is forked whatever happened to the copies: its children carry the work.
  if (out.agents.empty()) out.keep_row = true;
  co_return out;
}

}  // namespace nolva::dispatch
