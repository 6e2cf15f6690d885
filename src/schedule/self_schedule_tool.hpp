#pragma once

// `self_schedule`: the agent tool through which an agent sets timers for itself — it
// registers, cancels and lists timed schedules of the mounted account's scheduler. Items
// run in order, each on its own, with one result row per item.
//
// The scheduler handle is looked up on every call (the account's scheduler may start
// after the tool was registered, and a new mount brings a new one).

#include <functional>
#include <optional>

#include "agent/tools/tool.hpp"
#include "schedule/scheduler.hpp"

namespace nolva::schedule {

using HandleSource = std::function<std::optional<SchedulerHandle>()>;

class SelfScheduleOps : public agent::tools::Tool {
 public:
  explicit SelfScheduleOps(HandleSource handle) : handle_(std::move(handle)) {}

  std::string name() const override { return "self_schedule"; }
  std::string display_name() const override { return "定时任务"; }
  std::string description() const override;
  agent::tools::ToolPermission permission() const override { return agent::tools::ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<agent::tools::ToolResult> execute(boost::json::value args,
                                                           const agent::tools::AgentContext& ctx) override;

 private:
  HandleSource handle_;
};

// "now", "next", "later" after trimming and lower-casing; else the refusal text.
std::expected<dispatch::DispatchPriority, std::string> parse_priority_text(std::string_view text);

}  // namespace nolva::schedule
