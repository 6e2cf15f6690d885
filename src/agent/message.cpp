#include "agent/message.hpp"

#include "util/json.hpp"

namespace nolva::agent::message {

namespace {

namespace bj = boost::json;

// One writer per event: the tag first, then the fields in declaration order.
struct Writer {
  bj::object out;

  void tag(std::string_view t) { out.emplace("type", t); }

  void operator()(const ContentDelta& e) {
    tag("content_delta");
    out.emplace("delta", e.delta);
  }
  void operator()(const Content& e) {
    tag("content");
    out.emplace("text", e.text);
  }
  void operator()(const ContentReplace& e) {
    tag("content_replace");
    out.emplace("text", e.text);
  }
  void operator()(const Thinking& e) {
    tag("thinking");
    out.emplace("text", e.text);
  }
  void operator()(const ReasoningDelta& e) {
    tag("reasoning_delta");
    out.emplace("delta", e.delta);
  }
  void operator()(const ToolCallStart& e) {
    tag("tool_call_start");
    out.emplace("callId", e.call_id);
    out.emplace("toolName", e.tool_name);
    out.emplace("args", e.args);
  }
  void operator()(const ToolCallResult& e) {
    tag("tool_call_result");
    out.emplace("callId", e.call_id);
    out.emplace("toolName", e.tool_name);
    out.emplace("output", e.output);
    out.emplace("durationMs", e.duration_ms);
  }
  void operator()(const ApprovalRequired& e) {
    tag("approval_required");
    out.emplace("callId", e.call_id);
    out.emplace("toolName", e.tool_name);
    out.emplace("args", e.args);
    out.emplace("permission", e.permission);
  }
  void operator()(const StatusChange& e) {
    tag("status_change");
    out.emplace("status", e.status);
  }
  void operator()(const TurnProgress& e) {
    tag("turn_progress");
    out.emplace("turn", e.turn);
    out.emplace("maxTurns", e.max_turns);
    out.emplace("currentActivity", e.current_activity);
  }
  void operator()(const NarrationStuck& e) {
    tag("narration_stuck");
    out.emplace("snippet", e.snippet);
    out.emplace("triggerKeyword", e.trigger_keyword);
  }
  void operator()(const Error& e) {
    tag("error");
    out.emplace("message", e.message);
    out.emplace("recoverable", e.recoverable);
  }
  void operator()(const SystemNotification& e) {
    tag("system_notification");
    out.emplace("message", e.message);
  }
};

}  // namespace

AgentMessage AgentMessage::tool_call_start(std::string_view call_id, std::string_view tool_name,
                                           const boost::json::value& args) {
  return AgentMessage{ToolCallStart{std::string(call_id), std::string(tool_name), args}};
}

AgentMessage AgentMessage::tool_call_result(std::string_view call_id, std::string_view tool_name,
                                            std::string_view output) {
  return AgentMessage{
      ToolCallResult{std::string(call_id), std::string(tool_name), std::string(output), 0}};
}

std::string_view AgentMessage::type() const {
  static constexpr std::string_view kTypes[] = {
      "content_delta",      "content",         "content_replace",  "thinking",
      "reasoning_delta",    "tool_call_start", "tool_call_result", "approval_required",
      "status_change",      "turn_progress",   "narration_stuck",  "error",
      "system_notification"};
  return kTypes[event.index()];
}

boost::json::object AgentMessage::to_json() const {
  Writer w;
  std::visit(w, event);
  return std::move(w.out);
}

std::string AgentMessage::to_json_text() const { return util::json::dump(to_json()); }

}  // namespace nolva::agent::message

namespace nolva::agent::notification {

std::string_view priority_name(NotificationPriority p) {
  static constexpr std::string_view kNames[] = {"now", "next", "later"};
  return kNames[static_cast<std::size_t>(p)];
}

}  // namespace nolva::agent::notification
