#include "dispatch/system_handlers.hpp"

#include "log/logging.hpp"

namespace nolva::dispatch {

namespace {

auto log() { return logging::get("dispatch::system_handlers"); }

void handle_run_plan(const DispatchTask& task, const SystemTriggers& triggers) {
  const auto task_id = data_string(task, "task_id");
  const auto plan_id = data_string(task, "source_plan_id");
  if (!task_id || !plan_id) {
    log()->warn("agent.run_plan 缺 data.task_id 或 data.source_plan_id,丢弃 dispatch_id={}", task.id);
    return;
  }
  if (!triggers.plan) {
    log()->warn("agent.run_plan 但 router 未注入 PlanTrigger,丢弃 dispatch_id={} task_id={} "
                "source_plan_id={}",
                task.id, *task_id, *plan_id);
    return;
  }
  triggers.plan->trigger(*task_id, *plan_id, data_string(task, "__schedule_id"));
}

void handle_chat_turn(const DispatchTask& task, const SystemTriggers& triggers) {
  const auto conversation = task.conversation_id ? task.conversation_id : data_string(task, "conversation_id");
  const auto message = data_string(task, "message");
  if (!conversation || !message) {
    log()->warn(
        "agent.chat_turn 缺会话寻址(target=conversation / data.conversation_id)或 "
        "data.message,丢弃 dispatch_id={}",
        task.id);
    return;
  }
  if (!triggers.chat) {
    log()->warn("agent.chat_turn 但 router 未注入 ChatTurnTrigger,丢弃 dispatch_id={} conversation_id={}",
                task.id, *conversation);
    return;
  }
  triggers.chat->trigger(*conversation, *message, data_string(task, "__schedule_id"));
}

}  // namespace

bool try_handle(const DispatchTask& task, const SystemTriggers& triggers) {
  if (task.task_type == "agent.run_plan") {
    handle_run_plan(task, triggers);
    return true;
  }
  if (task.task_type == "agent.chat_turn") {
    handle_chat_turn(task, triggers);
    return true;
  }
  return false;
}

}  // namespace nolva::dispatch
