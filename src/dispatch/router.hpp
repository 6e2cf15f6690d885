#pragma once

// The dispatch router of one account: the subscriber table of its running agents and the
// decision, for each task, of which agent or agents receive it.
//
// A delivery claims the task's queue row for the agent (or forks the row into one claimed
// child per agent for a broadcast) and then puts a copy into the agent's PriorityInbox.
//
// Invariants:
// - The router's lock is held only while deciding (dedup, matching, strategy, debounce,
//   cursors, affinity). Claims, tracker writes and inbox sends happen after it is
//   released, so a slow agent never holds up routing to the others.
// - Claim first, then send: a copy reaches an inbox only under a claim this router won,
//   so a task is delivered once per claim. An inbox that is full (or closed) gets
//   nothing: the claim is released and the row stays pending for the reaper to re-send.
// - After close() (the account stopped) nothing is delivered any more.
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/queue_store.hpp"
#include "dispatch/subscription.hpp"
#include "dispatch/system_handlers.hpp"
#include "dispatch/tracker.hpp"
#include "dispatch/types.hpp"
#include "runtime/channel.hpp"

namespace nolva::dispatch {

// An agent's three bounded channels, in the order now, next, later. Copies share them:
// the router holds copies to send, the agent's dispatcher takes from the same ones.
struct PriorityInbox {
  runtime::Channel<DispatchTask> now{64};
  runtime::Channel<DispatchTask> next{128};
  runtime::Channel<DispatchTask> later{64};

  // Capacities of 0 are raised to 1.
  static PriorityInbox with_capacities(std::size_t now, std::size_t next, std::size_t later);
  const runtime::Channel<DispatchTask>& for_priority(DispatchPriority p) const;
  // The most urgent waiting task: now before next before later.
  std::optional<DispatchTask> try_take() const;
  void close() const;
};

struct RouteOutcome {
  RouteStatus status = RouteStatus::NoSubscriber;
  std::vector<std::string> agents;
  // The task's row belongs to another copy or waits for a re-send (a duplicate id, a
  // claim lost to another copy, a full inbox): whoever finishes routing must leave it.
  bool keep_row = false;
};

// Remembers keys for a fixed time.
class DispatchDedup {
 public:
  explicit DispatchDedup(std::chrono::milliseconds ttl) : ttl_(ttl) {}
  // True when `key` was seen within the time to live; records it otherwise.
  bool is_duplicate(const std::string& key, std::chrono::steady_clock::time_point now);
  void forget(const std::string& key) { seen_.erase(key); }

 private:
  std::chrono::milliseconds ttl_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_;
};

class ConversationAffinity {
 public:
  bool bind(const std::string& conversation_id, const std::string& agent_id);
  void unbind_conversation(const std::string& conversation_id);
  void unbind_agent(const std::string& agent_id);
  std::optional<std::string> pick_least_loaded(const std::vector<std::string>& agents) const;
  uint64_t agent_binding_count(const std::string& agent_id) const;
  std::optional<std::string> bound(const std::string& conversation_id) const;

 private:
  std::map<std::string, std::string> binding_;
  std::map<std::string, uint64_t> count_;
};

// A window of at most one day: larger values, however large, saturate.
inline constexpr uint64_t kMaxDebounceMs = 86'400'000;

class DispatchRouter {
 public:
  using Clock = std::chrono::steady_clock;

  // Both may be null: without a store nothing is claimed, without a tracker nothing is
  // recorded.
  DispatchRouter(std::shared_ptr<DispatchQueueStore> store,
                 std::shared_ptr<DispatchTracker> tracker);

  void register_subscriber(std::string agent_id, DispatchSubscription subscription,
                           PriorityInbox inbox,
                           std::optional<std::string> dynamic_subscription_id = std::nullopt);
  void remove_agent(const std::string& agent_id);
  void remove_dynamic_subscription(const std::string& subscription_id);
  // The plan and chat-turn triggers the system task types go to.
  void set_triggers(SystemTriggers triggers);
  // Drops every subscriber and refuses new ones; routing answers NoSubscriber afterwards.
  void close();

  // Routes one task (dedup by id), then the follow-ups derive_tasks makes of it (their
  // outcomes are not reported). Runs the blocking parts (claims, forks, tracker writes)
  // on the blocking pool.
  boost::asio::awaitable<RouteOutcome> route(DispatchTask task);
  // Lets a task id through the de-duplication again (a re-send of a stored row).
  void forget(const std::string& dispatch_id);
  // Drops debounce keys last let through at or before `cutoff`.
  void prune_debounce(Clock::time_point cutoff);

  std::vector<std::string> list_task_types() const;
  std::size_t subscriber_count() const;

 private:
  struct Entry {
    DispatchSubscription subscription;
    std::shared_ptr<std::atomic<uint64_t>> in_flight;  // null: no concurrency limit
    std::string agent_id;
    std::optional<std::string> dynamic_id;
    PriorityInbox inbox;
    bool has_capacity() const;
  };
  struct Delivery {
    std::string agent_id;
    PriorityInbox inbox;
    std::optional<DispatchPriority> priority_override;
  };
  struct Plan {
    RouteStatus status = RouteStatus::NoSubscriber;
    std::vector<Delivery> deliveries;
    bool fork = false;  // several receivers of one stored task
  };

  Plan decide(const DispatchTask& task);  // under mu_
  std::optional<std::size_t> pick_exclusive(const std::vector<std::size_t>& matched) const;
  std::optional<std::size_t> pick_round_robin(const DispatchTask& task,
                                              const std::vector<std::size_t>& matched);
  Plan pick_affinity(const DispatchTask& task, const std::vector<std::size_t>& matched);
  bool matches(const Entry& e, const DispatchTask& task);
  bool should_debounce(const std::string& key, uint64_t window_ms, Clock::time_point now);
  Delivery delivery_of(const Entry& e) const {
    return {e.agent_id, e.inbox, e.subscription.priority_override};
  }

  // Decides and delivers one task; `persisted`: the task has (or should have) a queue row.
  boost::asio::awaitable<RouteOutcome> route_single(DispatchTask task, bool persisted);
  boost::asio::awaitable<RouteOutcome> deliver_claimed(DispatchTask task, Plan plan);
  boost::asio::awaitable<RouteOutcome> deliver_forked(DispatchTask task, Plan plan);

  const std::shared_ptr<DispatchQueueStore> store_;
  const std::shared_ptr<DispatchTracker> tracker_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Entry> entries_;
  DispatchDedup dedup_{std::chrono::seconds(60)};
  std::unordered_map<std::string, Clock::time_point> debounce_;
  ConversationAffinity affinity_;
  std::unordered_map<std::string, uint64_t> round_robin_;
  SystemTriggers triggers_;
  bool warned_condition_ = false;
};

// Puts a copy (priority override applied) into the inbox without waiting; false when the
// inbox is full or closed.
bool offer_to_inbox(const PriorityInbox& inbox, const DispatchTask& task,
                    std::optional<DispatchPriority> priority_override);

}  // namespace nolva::dispatch
