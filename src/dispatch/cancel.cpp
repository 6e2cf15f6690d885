#include "dispatch/cancel.hpp"

namespace nolva::dispatch {

int64_t CascadeResult::cancelled_count() const {
  int64_t n = root.cancelled ? 1 : 0;
  for (const auto& c : children) n += c.cancelled ? 1 : 0;
  return n;
}

namespace {

CancelResult cancel_one(DispatchQueueStore& store, const DispatchTracker* tracker,
                        const DispatchQueueRow& row, const std::string& actor,
                        const std::optional<std::string>& reason) {
  CancelResult r{row.id, false, false, row.state};
  r.cancelled = store.cancel(row.id, actor, reason) == CancelOutcome::Cancelled;
  if (r.cancelled && tracker) {
    if (auto task = row.parse_payload()) {
      tracker->cancelled(*task, row.agent_id.value_or(""), reason.value_or("cancelled"));
    }
  }
  return r;
}

}  // namespace

CascadeResult cancel_cascade(DispatchQueueStore& store, const DispatchTracker* tracker,
                             const std::string& id, const std::string& actor,
                             const std::optional<std::string>& reason) {
  CascadeResult out;
  const auto row = store.get(id);
  if (!row) return out;
  out.found = true;
  if (row->state != "forked") {
    out.root = cancel_one(store, tracker, *row, actor, reason);
    return out;
  }
  out.root = {id, false, false, std::string("forked")};
  for (const auto& child : store.list_children_of(id)) {
    out.children.push_back(cancel_one(store, tracker, child, actor, reason));
  }
  return out;
}

}  // namespace nolva::dispatch
