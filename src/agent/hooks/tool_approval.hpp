#pragma once

// The built-in pre-tool hook "tool_approval": decides whether a tool call runs at once,
// waits for a person's approval, or is refused. A refused call never reaches its tool;
// the texts are written for the model and say that nothing was executed.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "agent/hooks/types.hpp"

namespace nolva::agent::hooks {

class ToolApprovalHook final : public PreToolHook {
 public:
  // How long a call waits for its answer.
  static constexpr std::uint64_t kWaitMs = 300'000;

  std::string name() const override { return "tool_approval"; }
  // Never Warn. Every failure path (no services, failed creation, time-out, stop,
  // replaced wait, refusal) is Abort: the tool is never run on one.
  boost::asio::awaitable<HookOutcome> execute(const PreToolContext& ctx) override;
};

// The readable form of a call's arguments shown on the approval card.
std::string render_approval_context(const boost::json::value& params);

// Whether an approval answer lets the tool run: trimmed and lower-cased, it begins with
// "approve".
bool answer_approves(std::string_view response);

}  // namespace nolva::agent::hooks
