#pragma once

// The one place an agent run is put together, whoever starts it — a chat turn, a
// sub-agent, a schedule or dispatched work: the run's context (identity, folders,
// project), its configuration (tool whitelist from the definition, approval policy,
// model role) and the runner over the account's model, tools and hooks, with every model
// call attributed to the caller and the account it works for.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/run/runner_types.hpp"
#include "agent/types.hpp"
#include "db/pool.hpp"
#include "domain/approval_mode.hpp"

namespace nolva::db::projects {
struct Project;
}

namespace nolva::agent::run_starter {

// What a run takes from the account and the process. Copies share everything.
struct RunServices {
  std::shared_ptr<runner::TurnModel> model;
  std::shared_ptr<const tools::ToolRegistry> tools;
  std::shared_ptr<const hooks::HookRegistry> hooks;          // optional
  std::shared_ptr<const hooks::HookServices> hook_services;  // optional
  std::shared_ptr<const definition::registry::AgentDefinitionRegistry> definitions;
};

// Who runs, for whom, under which rules.
struct RunRequest {
  std::string agent_def_id;
  std::string conversation_id;
  // The account the run works for: its model calls are filed there.
  std::string account_id;
  // "main", "subagent", "schedule", "dispatch", … as the call log stores it.
  std::string caller_kind = "main";
  std::optional<std::string> dispatch_id;
  domain::ApprovalMode mode = domain::ApprovalMode::Ask;
  std::string model_role = "Chat";
};

// The configuration and runner of one run.
struct RunAssembly {
  runner::QueryRunner runner;
  runner::RunnerConfig config;
};
RunAssembly assemble(const RunServices& services, const RunRequest& request);

// The folders and identity a run's context starts from.
struct ContextInputs {
  std::string conversation_id;
  std::string identity;
  std::string data_dir;
  std::string conversation_dir;
  types::PlatformHandle platform;
  bool is_main_agent = true;
};
// The run's context with its metadata, the project keys added when the conversation
// belongs to a project. Blocking (SQLite): call on the blocking pool.
std::unique_ptr<types::AgentContext> make_context(const ContextInputs& inputs,
                                                  const db::DbPool& business);

// What the run is told of the project its conversation belongs to: where deliverables
// must be published so that the user sees them.
std::string project_context(const db::projects::Project& project);

}  // namespace nolva::agent::run_starter
