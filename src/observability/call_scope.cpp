#include "observability/call_scope.hpp"

#include "log/logging.hpp"
#include "observability/sink.hpp"

namespace nolva::observability {
namespace {

void set_unless_empty(std::optional<std::string>& member, std::string_view v) {
  if (!v.empty()) member = std::string(v);
}

// Counters keep their bits when stored in the signed columns.
int64_t as_column(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

CallScope::CallScope(const CallerContext& caller)
    // The account is fixed when the call opens, so a switch while it runs cannot move
    // its record to the next account.
    : account_(caller.account_id.empty() ? sink::current_account() : caller.account_id),
      caller_kind_(caller.caller_kind) {
  if (caller.agent_id) agent_id(*caller.agent_id);
  if (caller.dispatch_id) dispatch_id(*caller.dispatch_id);
  if (caller.origin_conversation_id) origin_conversation_id(*caller.origin_conversation_id);
}

void CallScope::agent_id(std::string_view v) { set_unless_empty(agent_, v); }
void CallScope::dispatch_id(std::string_view v) { set_unless_empty(dispatch_, v); }
void CallScope::origin_conversation_id(std::string_view v) { set_unless_empty(origin_, v); }

void CallScope::apply_caller(AgentCallRecord& r) const {
  r.caller_kind = caller_kind_;
  r.agent_id = agent_;
  r.dispatch_id = dispatch_;
  r.origin_conversation_id = origin_;
}

void CallScope::emit(std::string_view target, std::string_view layer,
                     const AgentCallRecord& r) noexcept {
  try {
    if (sink::send(account_, r) == sink::Sent::Closed) {
      logging::get(target)->debug(
          "agent_call_log sink send failed from {} layer (receiver closed; likely shutdown) "
          "error=writer stopped",
          layer);
    }
  } catch (...) {
  }
}

LlmCallScope::LlmCallScope(const CallerContext& caller) : CallScope(caller) {}

LlmCallScope::~LlmCallScope() {
  // record() only copies texts; a failure to allocate them loses the record, nothing more.
  try {
    emit("observability::llm_layer", "token", record());
  } catch (...) {
  }
}

AgentCallRecord LlmCallScope::record() const {
  auto r = AgentCallRecord::new_llm();
  apply_caller(r);
  r.model = model_.value_or("?");
  r.via = via_;
  r.role = role_.value_or("?");
  r.stream = stream_;
  r.input_tokens = as_column(input_);
  r.output_tokens = as_column(output_);
  r.sum_tokens = as_column(sum_);
  r.duration_ms = as_column(duration_);
  r.error = error_;
  r.status = status_.value_or(error_ ? "failed" : "completed");
  return r;
}

ToolCallScope::ToolCallScope(const CallerContext& caller) : CallScope(caller) {}

ToolCallScope::~ToolCallScope() {
  try {
    emit("observability::tool_layer", "tool", record());
  } catch (...) {
  }
}

void ToolCallScope::sub_op(std::string_view v) { set_unless_empty(sub_op_, v); }
void ToolCallScope::error_kind(std::string_view v) { set_unless_empty(error_kind_, v); }
void ToolCallScope::error_msg(std::string_view v) { set_unless_empty(error_msg_, v); }

AgentCallRecord ToolCallScope::record() const {
  auto r = AgentCallRecord::new_tool();
  apply_caller(r);
  r.tool_name = tool_.value_or("?");
  r.sub_op = sub_op_;
  r.error_kind = error_kind_;
  r.error = error_msg_;
  r.duration_ms = as_column(duration_);
  r.input_size = as_column(input_size_);
  r.output_size = as_column(output_size_);
  r.status = status_.value_or(error_kind_ || error_msg_ ? "failed" : "completed");
  return r;
}

}  // namespace nolva::observability
