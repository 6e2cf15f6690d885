#include "dispatch/cancel.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"

namespace nolva::dispatch {

namespace {
auto log() { return logging::get("dispatch::queue::cancel"); }
}  // namespace

runtime::CancellationToken CancelRegistry::register_run(const std::string& dispatch_id,
                                                        const runtime::CancellationToken& parent) {
  auto child = parent.child();
  std::lock_guard lock(mu_);
  if (tokens_.size() >= kCancelRegistrySoftCap) {
    log()->warn(
        "cancel_registry above soft cap; possible leak from a worker that didn't unregister "
        "in_flight={}",
        tokens_.size());
  }
  auto [it, inserted] = tokens_.try_emplace(dispatch_id, child);
  if (!inserted) {
    log()->debug(
        "cancel_registry overwrote pre-existing token (prior worker forgot to unregister) "
        "dispatch_id={}",
        dispatch_id);
    auto replaced = std::move(it->second);
    it->second = child;
    replaced.cancel();
  }
  return child;
}

bool CancelRegistry::cancel(const std::string& dispatch_id) {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(dispatch_id);
    if (it == tokens_.end()) return false;
    token = it->second;
  }
  token->cancel();
  return true;
}

void CancelRegistry::unregister(const std::string& dispatch_id) {
  std::lock_guard lock(mu_);
  tokens_.erase(dispatch_id);
}

std::size_t CancelRegistry::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

int64_t CascadeResult::cancelled_count() const {
  int64_t n = root.cancelled ? 1 : 0;
  for (const auto& c : children) n += c.cancelled ? 1 : 0;
  return n;
}

CancelResult CancelService::cancel_loaded(const std::string& id,
                                          const std::optional<DispatchQueueRow>& row,
                                          const std::string& actor,
                                          const std::optional<std::string>& reason) const {
  CancelResult r;
  r.dispatch_id = id;
  if (row) r.prev_state = row->state;
  const auto outcome = store_->cancel(id, actor, reason);
  if (outcome == CancelOutcome::NotFound) {
    log()->debug("cancel called for unknown dispatch_id dispatch_id={} actor={}", id, actor);
    r.not_found = true;
    return r;
  }
  if (outcome != CancelOutcome::Cancelled) {
    log()->debug("cancel called on already-terminal row, no-op dispatch_id={} actor={} prev_state={}",
                 id, actor, r.prev_state.value_or(""));
    return r;
  }
  r.cancelled = true;
  if (row && tracker_) {
    if (auto task = row->parse_payload()) {
      tracker_->cancelled(*task, row->agent_id.value_or(""), reason.value_or("cancelled"));
    } else {
      log()->warn("cancel_service: parse_payload failed; skipping tracker.cancelled dispatch_id={} "
                  "error={}",
                  id, task.error());
    }
  }
  r.interrupted_worker = registry_ && registry_->cancel(id);
  log()->info("dispatch_queue: cancelled dispatch_id={} actor={} prev_state={} interrupted_worker={}",
              id, actor, r.prev_state.value_or(""), r.interrupted_worker);
  return r;
}

CancelResult CancelService::cancel(const std::string& dispatch_id, const std::string& actor,
                                   const std::optional<std::string>& reason) const {
  return cancel_loaded(dispatch_id, store_->get(dispatch_id), actor, reason);
}

std::vector<CancelResult> CancelService::cancel_by_conversation(
    const std::string& conversation_id, const std::string& actor,
    const std::optional<std::string>& reason) const {
  std::vector<CancelResult> out;
  const auto rows = store_->list_active_by_session(conversation_id);
  if (rows.empty()) {
    log()->debug("cancel_by_conversation: no active rows conversation_id={} actor={}",
                 conversation_id, actor);
    return out;
  }
  std::size_t cancelled = 0;
  for (const auto& row : rows) {
    out.push_back(cancel(row.id, actor, reason));
    cancelled += out.back().cancelled ? 1 : 0;
  }
  log()->info("cancel_by_conversation: cascade cancel finished conversation_id={} actor={} "
              "visited={} cancelled={}",
              conversation_id, actor, out.size(), cancelled);
  return out;
}

CascadeResult CancelService::cancel_cascade(const std::string& id, const std::string& actor,
                                            const std::optional<std::string>& reason) const {
  CascadeResult out;
  const auto row = store_->get(id);
  if (!row) {
    out.root.dispatch_id = id;
    out.root.not_found = true;
    return out;
  }
  out.found = true;
  if (row->state != "forked") {
    out.root = cancel_loaded(id, row, actor, reason);
    return out;
  }
  out.root.dispatch_id = id;
  out.root.prev_state = "forked";
  std::size_t cancelled = 0;
  for (const auto& child : store_->list_children_of(id)) {
    out.children.push_back(cancel_loaded(child.id, child, actor, reason));
    cancelled += out.children.back().cancelled ? 1 : 0;
  }
  log()->info("cancel_cascade: parent forked, children processed parent_id={} actor={} "
              "children_total={} children_cancelled={}",
              id, actor, out.children.size(), cancelled);
  return out;
}

std::string describe(const QueueRowOutcome& o) {
  struct V {
    std::string operator()(const outcome::Done&) const { return "Done"; }
    std::string operator()(const outcome::PendingRetry& p) const {
      return fmt::format("PendingRetry {{ error: {:?} }}", p.error);
    }
    std::string operator()(const outcome::Cancelled& c) const {
      return c.reason ? fmt::format("Cancelled {{ actor: {:?}, reason: Some({:?}) }}", c.actor,
                                    *c.reason)
                      : fmt::format("Cancelled {{ actor: {:?}, reason: None }}", c.actor);
    }
    std::string operator()(const outcome::Failed& f) const {
      return fmt::format("Failed {{ error: {:?} }}", f.error);
    }
  };
  return std::visit(V{}, o);
}

void finalize_queue_row(DispatchQueueStore* store, const std::string& id,
                        const QueueRowOutcome& o) {
  if (!store) return;
  try {
    struct V {
      DispatchQueueStore& s;
      const std::string& id;
      void operator()(const outcome::Done&) const { s.mark_done(id); }
      void operator()(const outcome::PendingRetry& p) const { s.mark_pending_retry(id, p.error); }
      void operator()(const outcome::Cancelled& c) const { s.cancel(id, c.actor, c.reason); }
      void operator()(const outcome::Failed& f) const { s.mark_failed(id, f.error); }
    };
    std::visit(V{*store, id}, o);
    log()->trace("dispatch_queue finalized dispatch_id={} outcome={}", id, describe(o));
  } catch (const std::exception& e) {
    log()->warn("dispatch_queue.finalize_queue_row failed dispatch_id={} outcome={} error={}", id,
                describe(o), e.what());
  }
}

}  // namespace nolva::dispatch
