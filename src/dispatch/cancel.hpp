#pragma once

// Cancelling a dispatch by id: the row itself, or, for a forked row, each of its
// children (one level, oldest first). Synchronous; run on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/queue_store.hpp"
#include "dispatch/tracker.hpp"

namespace nolva::dispatch {

struct CancelResult {
  std::string dispatch_id;
  bool cancelled = false;
  bool interrupted_worker = false;
  std::optional<std::string> prev_state;
};

struct CascadeResult {
  bool found = false;
  CancelResult root;
  std::vector<CancelResult> children;
  int64_t cancelled_count() const;
};

// Throws what the store throws; a failure while cancelling a child ends the cascade
// there (the children already cancelled stay cancelled).
CascadeResult cancel_cascade(DispatchQueueStore& store, const DispatchTracker* tracker,
                             const std::string& id, const std::string& actor,
                             const std::optional<std::string>& reason);

}  // namespace nolva::dispatch
