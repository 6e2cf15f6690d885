#pragma once

// `subagent_config`: the main agent looks at the running sub-agents and changes the
// system prompt, tools, business task types or runtime limits of one. A runtime-only
// change is applied at once and written back to the definition; any other change is
// filed as a pending approval request of kind "subagent_blueprint_update" and changes
// nothing until the owner approves it (the approvals workflow then calls
// apply_subagent_patch).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/definitions/config_patch.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "agent/tools/meta/orchestrator.hpp"
#include "agent/tools/tool.hpp"
#include "db/pool.hpp"

namespace nolva::agent::tools::subagent_config {

using blueprint::patch::ApplyOutcome;
using blueprint::patch::SubagentConfigPatch;
using orchestration::KnownToolsSet;
using orchestration::OrchestratorSlot;
using orchestration::SubagentOrchestrator;

inline constexpr std::string_view kUpdateKind = "subagent_blueprint_update";

// "system_prompt", "tools", "task_types", "runtime" for the changed parts, in this
// order; ["no-op"] when nothing changed.
std::vector<std::string> describe_outcome(const ApplyOutcome& outcome);

struct AppliedPatch {
  ApplyOutcome outcome;
  std::optional<std::filesystem::path> written;  // absent when nothing was written
};

// Applies a normalized patch to the running sub-agent under the registry's write lock,
// then writes it back into the definition the sub-agent was made from (its definition
// id; the sub-agent id for one without). The running entry keeps a change whose
// write-back failed.
std::expected<AppliedPatch, std::string> apply_subagent_patch(
    SubagentOrchestrator& orchestrator, const std::string& agent_id,
    const SubagentConfigPatch& patch, const std::vector<std::filesystem::path>& user_dirs);

struct ConfigItem {
  enum class Op : std::uint8_t { ListEditable, ProposeUpdate, Discard };
  Op op = Op::ListEditable;
  blueprint::patch::ProposeUpdateData update;
  std::string approval_id;
};

class SubagentConfigOps : public Tool {
 public:
  SubagentConfigOps(db::DbPool pool, std::shared_ptr<meta::MetaHub> hub,
                    std::shared_ptr<OrchestratorSlot> orchestrator,
                    std::shared_ptr<KnownToolsSet> known_tools,
                    std::vector<std::filesystem::path> user_dirs);

  std::string name() const override { return "subagent_config"; }
  std::string display_name() const override { return "子 Agent 配置"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  ToolResult exec_list_editable() const;
  boost::asio::awaitable<ToolResult> exec_propose_update(
      const blueprint::patch::ProposeUpdateData& data, const meta::RunFacts& facts);
  boost::asio::awaitable<ToolResult> exec_discard(const std::string& approval_id,
                                                  const meta::RunFacts& facts);

 private:
  db::DbPool pool_;
  std::shared_ptr<meta::MetaHub> hub_;
  std::shared_ptr<OrchestratorSlot> orchestrator_;
  std::shared_ptr<KnownToolsSet> known_tools_;
  std::vector<std::filesystem::path> user_dirs_;
};

}  // namespace nolva::agent::tools::subagent_config

namespace nolva::util::json {
template <>
struct Codec<agent::tools::subagent_config::ConfigItem> {
  static std::string expecting() { return "a subagent_config item"; }
  static void read(const bj::value& v, agent::tools::subagent_config::ConfigItem& out, Reader& r);
};
}  // namespace nolva::util::json
