#pragma once

// The built-in routing gate and the derived follow-up tasks.
//
// AutoReplyGate ("auto_reply") stops incoming platform messages before any agent sees
// them unless automatic replies are on: globally (the business config row
// "auto_reply_config", {"enabled": true}) and for the message's conversation.
// derive_tasks makes the follow-ups the router routes right after a task: an escalation
// for a complaining message, a negative-review task for a low rating.

#include <vector>

#include "db/pool.hpp"
#include "dispatch/intake.hpp"
#include "dispatch/types.hpp"

namespace nolva::dispatch {

class AutoReplyGate : public RoutingGate {
 public:
  explicit AutoReplyGate(db::DbPool business) : business_(std::move(business)) {}
  std::string_view name() const override { return "auto_reply"; }
  // Business-lane "message.*" tasks from outside (not internal).
  bool matches(const DispatchTask& task) const override;
  GateDecision evaluate(const DispatchTask& task) override;

 private:
  db::DbPool business_;
};

std::vector<DispatchTask> derive_tasks(const DispatchTask& task);

}  // namespace nolva::dispatch
