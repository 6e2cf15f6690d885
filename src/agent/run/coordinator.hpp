#pragma once

// Coordinator mode of a main-agent run: a model decides at set-up whether the request
// splits into independent sub-tasks; if so every turn gets the coordinator prompt, which
// has the agent delegate to worker agents instead of doing the work itself.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/model.hpp"

namespace nolva::agent::coordinator {

struct CoordinationDecision {
  bool needs_coordination = false;
  std::vector<std::string> sub_tasks;
  std::optional<std::string> reason;
};

// The whole trimmed text, else the span from its first "{" to its last "}"; the
// default decision when neither reads.
CoordinationDecision parse_decision(std::string_view text);

// Never fails: texts under 10 bytes (trimmed), failed calls and unreadable replies give
// the default decision.
boost::asio::awaitable<CoordinationDecision> detect_coordination_need(runner::TurnModel& model,
                                                                      std::string user_text);

enum class WorkerKind : std::uint8_t { Task, Resident, Reactive };

struct WorkerCapability {
  std::string name;
  WorkerKind kind = WorkerKind::Task;
  std::string capability;
  std::vector<std::string> tools;
};

const std::vector<WorkerCapability>& default_worker_capabilities();

std::string build_coordinator_prompt(std::string_view locale,
                                     const std::vector<WorkerCapability>& workers,
                                     const std::optional<std::string>& memories);

}  // namespace nolva::agent::coordinator
