#pragma once

// Observation of model and tool calls. The LLM service opens an LlmCallScope around
// each model call and the tool dispatch a ToolCallScope around each tool call; the
// caller records what it learns while the call runs, and when the scope ends — also
// when the call is abandoned half-way or unwinds with an exception — it becomes one
// call record for the call's account (observability/sink.hpp).
//
// The scopes time nothing themselves: duration, tokens and status are what the caller
// recorded. A scope belongs to the one task running the call; it is not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observability/context.hpp"
#include "observability/writer.hpp"

namespace nolva::observability {

// What both kinds of scope know about their caller and account.
class CallScope {
 public:
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void caller_kind(std::string_view v) { caller_kind_ = v; }
  // Empty identifiers never erase one recorded earlier.
  void agent_id(std::string_view v);
  void dispatch_id(std::string_view v);
  void origin_conversation_id(std::string_view v);

 protected:
  explicit CallScope(const CallerContext& caller);
  ~CallScope() = default;
  void apply_caller(AgentCallRecord& r) const;
  // Hands the record to the account's writer; runs in destructors, so never throws.
  void emit(std::string_view target, std::string_view layer, const AgentCallRecord& r) noexcept;

 private:
  std::string account_;
  std::string caller_kind_;
  std::optional<std::string> agent_, dispatch_, origin_;
};

class LlmCallScope : public CallScope {
 public:
  explicit LlmCallScope(const CallerContext& caller);
  ~LlmCallScope();

  void model(std::string_view v) { model_ = v; }
  void via(std::string_view v) { via_ = v; }
  void role(std::string_view v) { role_ = v; }
  void stream(bool v) { stream_ = v; }
  void input_tokens(uint64_t v) { input_ = v; }
  void output_tokens(uint64_t v) { output_ = v; }
  void sum_tokens(uint64_t v) { sum_ = v; }
  void duration_ms(uint64_t v) { duration_ = v; }
  void error(std::string_view v) { error_ = v; }
  // "completed", "failed", "cancelled"; without one the record says "completed", or
  // "failed" when an error was recorded.
  void status(std::string_view v) { status_ = v; }

  // The record the scope would produce now (model "?" and role "?" when unrecorded).
  AgentCallRecord record() const;

 private:
  std::optional<std::string> model_, via_, role_, error_, status_;
  bool stream_ = false;
  uint64_t input_ = 0, output_ = 0, sum_ = 0, duration_ = 0;
};

class ToolCallScope : public CallScope {
 public:
  explicit ToolCallScope(const CallerContext& caller);
  ~ToolCallScope();

  void tool(std::string_view v) { tool_ = v; }
  // Empty texts are ignored for the three below.
  void sub_op(std::string_view v);
  void error_kind(std::string_view v);
  void error_msg(std::string_view v);
  void duration_ms(uint64_t v) { duration_ = v; }
  void input_size(uint64_t v) { input_size_ = v; }
  void output_size(uint64_t v) { output_size_ = v; }
  // Without one the record says "failed" when an error kind or message was recorded,
  // else "completed".
  void status(std::string_view v) { status_ = v; }

  AgentCallRecord record() const;

 private:
  std::optional<std::string> tool_, sub_op_, error_kind_, error_msg_, status_;
  uint64_t duration_ = 0, input_size_ = 0, output_size_ = 0;
};

}  // namespace nolva::observability
