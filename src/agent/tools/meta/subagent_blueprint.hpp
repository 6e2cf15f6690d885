#pragma once

// `subagent_blueprint`: the main agent proposes a new sub-agent of its own design. A
// proposal is validated and filed as a pending approval request of kind
// "subagent_blueprint"; nothing is created until the owner approves it, at which point
// the approvals workflow calls commit_blueprint.

#include <memory>
#include <optional>
#include <string>

#include "agent/definitions/blueprint.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "agent/tools/meta/orchestrator.hpp"
#include "agent/tools/tool.hpp"
#include "db/pool.hpp"

namespace nolva::agent::tools::subagent_blueprint {

using meta::MetaHub;
using orchestration::KnownToolsSet;
using orchestration::SubagentOrchestrator;

inline constexpr std::string_view kBlueprintKind = "subagent_blueprint";
inline constexpr std::size_t kWizardQuota = 8;

std::shared_ptr<KnownToolsSet> create_known_tools_ref();

// The `name` of the sub_agents row, or the id itself when there is none. Blocking.
std::string resolve_agent_name(const db::DbPool& pool, std::string_view agent_id);

// "wizard_" + the first 8 characters of the identity + "_".
std::string wizard_prefix(std::string_view identity_id);

// The data of a discard item, shared with the configuration tool.
struct DiscardData {
  std::string approval_id;
  static constexpr std::string_view kRecordName = "DiscardData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&DiscardData::approval_id>("approval_id").required()};
  }
};

struct BlueprintItem {
  enum class Op : std::uint8_t { Propose, ListDrafts, Discard };
  Op op = Op::ListDrafts;
  blueprint::BlueprintSpec spec;
  std::optional<std::string> user_intent;
  std::string approval_id;
};

class SubagentBlueprintOps : public Tool {
 public:
  SubagentBlueprintOps(db::DbPool pool, std::shared_ptr<MetaHub> hub,
                       std::shared_ptr<KnownToolsSet> known_tools);

  std::string name() const override { return "subagent_blueprint"; }
  std::string display_name() const override { return "子 Agent 蓝图"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  boost::asio::awaitable<ToolResult> exec_propose(const BlueprintItem& item,
                                                  const meta::RunFacts& facts);

 private:
  boost::asio::awaitable<ToolResult> exec_list_drafts(const meta::RunFacts& facts);
  boost::asio::awaitable<ToolResult> exec_discard(const BlueprintItem& item,
                                                  const meta::RunFacts& facts);

  db::DbPool pool_;
  std::shared_ptr<MetaHub> hub_;
  std::shared_ptr<KnownToolsSet> known_tools_;
};

// Cancels one of the caller's pending drafts of `kind` and announces the new count.
// Shared by the two sub-agent tools; `done_text` receives the trimmed id.
boost::asio::awaitable<ToolResult> discard_draft(const db::DbPool& pool, MetaHub& hub,
                                                 const std::string& identity,
                                                 std::string_view approval_id,
                                                 std::string_view kind, std::string_view done_text);

// A compact JSON array of option texts.
std::string options_json(std::initializer_list<std::string_view> options);

// The read lock of the wizard quota: fails when the identity holds 8 or more
// registered sub-agents made from blueprints.
std::expected<void, std::string> enforce_wizard_quota(const SubagentOrchestrator& orchestrator,
                                                      std::string_view identity_id);

}  // namespace nolva::agent::tools::subagent_blueprint

namespace nolva::agent::blueprint::commit {

// Turns an approved blueprint into a running resident sub-agent; the id of the running
// agent, or the error the approvals workflow reports to the main agent.
boost::asio::awaitable<std::expected<std::string, std::string>> commit_blueprint(
    orchestration::SubagentOrchestrator& orchestrator, std::string identity_id,
    std::string approval_id, std::shared_ptr<const definition::AgentDefinitionRegistry> definitions,
    BlueprintSpec spec);

using tools::subagent_blueprint::enforce_wizard_quota;

}  // namespace nolva::agent::blueprint::commit

namespace nolva::util::json {
template <>
struct Codec<agent::tools::subagent_blueprint::BlueprintItem> {
  static std::string expecting() { return "a blueprint item"; }
  static void read(const bj::value& v, agent::tools::subagent_blueprint::BlueprintItem& out,
                   Reader& r);
};
}  // namespace nolva::util::json
