#pragma once

// Task types that are not meant for agents: "agent.run_plan" starts a task plan and
// "agent.chat_turn" runs one turn of a conversation. The router offers every task to
// try_handle before matching subscriptions. The triggers must return at once and do their
// work on tasks of their own.

#include <memory>
#include <optional>
#include <string>

#include "dispatch/types.hpp"

namespace nolva::dispatch {

class PlanTrigger {
 public:
  virtual ~PlanTrigger() = default;
  virtual void trigger(const std::string& task_id, const std::string& source_plan_id,
                       const std::optional<std::string>& schedule_id) = 0;
};

class ChatTurnTrigger {
 public:
  virtual ~ChatTurnTrigger() = default;
  virtual void trigger(const std::string& conversation_id, const std::string& message,
                       const std::optional<std::string>& schedule_id) = 0;
};

struct SystemTriggers {
  std::shared_ptr<PlanTrigger> plan;
  std::shared_ptr<ChatTurnTrigger> chat;
};

// True for the two system task types (the task is finished here, carried out or dropped
// with a warning when its data or the trigger is missing); false for any other.
bool try_handle(const DispatchTask& task, const SystemTriggers& triggers);

}  // namespace nolva::dispatch
