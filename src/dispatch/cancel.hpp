#pragma once

// Cancellation of dispatched work wherever it is: a row still waiting in the queue, a
// claimed row whose worker is running it, or the children of a forked row.
//
// - CancelRegistry: dispatch id → the token of the run executing it. A worker registers
//   when it starts a dispatched task (running it under the returned child token) and
//   unregisters when it is done; firing the stored token stops that run.
// - CancelService: for each dispatch, the queue row first, then the "cancelled" lifecycle
//   event, then the worker's token. A token is fired only when this call changed the row.
// - finalize_queue_row: how a worker settles the row of a task it finished with.
//
// Synchronous (SQLite on the caller's thread): run on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dispatch/queue_store.hpp"
#include "dispatch/tracker.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::dispatch {

// Entries above this count are reported as a likely leak; nothing is refused.
inline constexpr std::size_t kCancelRegistrySoftCap = 1024;

// Thread-safety: any thread; the lock is held for one map operation, and a token is fired
// outside it (except the replaced one in register_run).
class CancelRegistry {
 public:
  // A child of `parent` recorded under `dispatch_id`. An earlier entry of that id is
  // fired and replaced: the run registered under it stops.
  runtime::CancellationToken register_run(const std::string& dispatch_id,
                                          const runtime::CancellationToken& parent);
  // Fires the registered token; false when none is registered. The entry stays until the
  // worker unregisters.
  bool cancel(const std::string& dispatch_id);
  // Removes the entry without firing it.
  void unregister(const std::string& dispatch_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, runtime::CancellationToken> tokens_;
};

struct CancelResult {
  std::string dispatch_id;
  bool cancelled = false;
  bool interrupted_worker = false;
  std::optional<std::string> prev_state;
  bool not_found = false;
};

struct CascadeResult {
  bool found = false;
  CancelResult root;
  std::vector<CancelResult> children;
  int64_t cancelled_count() const;
};

class CancelService {
 public:
  // `tracker` may be null (no lifecycle event).
  CancelService(std::shared_ptr<DispatchQueueStore> store, std::shared_ptr<CancelRegistry> registry,
                std::shared_ptr<DispatchTracker> tracker)
      : store_(std::move(store)), registry_(std::move(registry)), tracker_(std::move(tracker)) {}

  const std::shared_ptr<CancelRegistry>& registry() const { return registry_; }

  // Database failures are thrown; for the failing dispatch nothing is recorded or fired.
  CancelResult cancel(const std::string& dispatch_id, const std::string& actor,
                      const std::optional<std::string>& reason) const;
  // Every pending or claimed row the conversation started, oldest first. The first
  // failure ends the call; rows cancelled before it stay cancelled.
  std::vector<CancelResult> cancel_by_conversation(const std::string& conversation_id,
                                                   const std::string& actor,
                                                   const std::optional<std::string>& reason) const;
  // The row itself, or for a forked row each of its children (the parent stays forked).
  CascadeResult cancel_cascade(const std::string& dispatch_id, const std::string& actor,
                               const std::optional<std::string>& reason) const;

 private:
  CancelResult cancel_loaded(const std::string& dispatch_id,
                             const std::optional<DispatchQueueRow>& row, const std::string& actor,
                             const std::optional<std::string>& reason) const;

  std::shared_ptr<DispatchQueueStore> store_;
  std::shared_ptr<CancelRegistry> registry_;
  std::shared_ptr<DispatchTracker> tracker_;
};

// How a worker or dispatcher finished with a task.
namespace outcome {
struct Done {};
struct PendingRetry {
  std::string error;
};
struct Cancelled {
  std::string actor;
  std::optional<std::string> reason;
};
struct Failed {
  std::string error;
};
}  // namespace outcome
using QueueRowOutcome =
    std::variant<outcome::Done, outcome::PendingRetry, outcome::Cancelled, outcome::Failed>;
// "Done", "PendingRetry { error: … }", … as the logs show it.
std::string describe(const QueueRowOutcome& o);

// Settles the row through the store; never fails its caller (failures are logged). No
// store: nothing happens.
void finalize_queue_row(DispatchQueueStore* store, const std::string& dispatch_id,
                        const QueueRowOutcome& outcome);

}  // namespace nolva::dispatch
