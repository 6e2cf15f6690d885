#include "agent/tools/meta/subagent_config.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/definitions/persist.hpp"
#include "agent/text.hpp"
#include "agent/tools/approval/requests.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/meta/subagent_blueprint.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::util::json {

void Codec<agent::tools::subagent_config::ConfigItem>::read(
    const bj::value& v, agent::tools::subagent_config::ConfigItem& out, Reader& r) {
  using namespace agent::tools::subagent_config;
  using agent::tools::meta::read_item_data;
  static constexpr std::array<std::string_view, 3> kOps = {"list_editable", "propose_update",
                                                           "discard"};
  const auto item = agent::tools::meta::read_typed_item(v, kOps, true, r);
  out.op = static_cast<ConfigItem::Op>(item.op);
  switch (out.op) {
    case ConfigItem::Op::ListEditable:
      agent::tools::meta::require_object_data(item.data, r);
      break;
    case ConfigItem::Op::ProposeUpdate:
      out.update = read_item_data<agent::blueprint::patch::ProposeUpdateData>(*item.data, r);
      break;
    case ConfigItem::Op::Discard:
      out.approval_id =
          read_item_data<agent::tools::subagent_blueprint::DiscardData>(*item.data, r).approval_id;
      break;
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::subagent_config {

namespace bj = boost::json;
using types::ToolErrorKind;

namespace {

auto log() { return logging::get("agent::tools::subagent_config"); }

constexpr std::string_view kNotReady = "orchestrator 未就绪";

std::string_view status_name(SubAgentStatus s) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "pending", "running", "idle", "paused", "completed", "failed", "killed"};
  return kNames[static_cast<std::size_t>(s)];
}

std::string or_none(const std::vector<std::string>& list) {
  return list.empty() ? "无" : fmt::format("{}", fmt::join(list, ","));
}

std::string editable_line(std::size_t position, const SubAgentEntry& e) {
  std::vector<std::string> business;
  for (const auto& sub : e.dispatch_subscriptions) {
    for (const auto& t : sub.task_types) {
      if (!t.starts_with("rpc.")) business.push_back(t);
    }
  }
  return fmt::format(
      "{}. agent_id={} name=「{}」 kind={} status={}\n   描述: {}\n   tools: {}\n   "
      "business_task_types: {}\n   runtime: max_turns={} timeout_ms={} poll={}s · "
      "system_prompt={}字",
      position, e.id, e.name, e.type == SubAgentType::Resident ? "resident" : "one_shot",
      status_name(e.status), e.description.value_or("(无描述)"), or_none(e.tools),
      or_none(business), e.config.max_turns, e.config.timeout_ms,
      e.config.poll_interval_secs ? std::to_string(*e.config.poll_interval_secs) : "—",
      util::char_count(e.system_prompt));
}

bool sets_anything(const SubagentConfigPatch& p) {
  return p.system_prompt || p.tools || p.task_types || (p.runtime && p.runtime->sets_any());
}

}  // namespace

std::vector<std::string> describe_outcome(const ApplyOutcome& o) {
  std::vector<std::string> out;
  if (o.system_prompt) out.emplace_back("system_prompt");
  if (o.tools) out.emplace_back("tools");
  if (o.task_types) out.emplace_back("task_types");
  if (o.runtime) out.emplace_back("runtime");
  if (out.empty()) out.emplace_back("no-op");
  return out;
}

std::expected<AppliedPatch, std::string> apply_subagent_patch(
    SubagentOrchestrator& orchestrator, const std::string& agent_id,
    const SubagentConfigPatch& patch, const std::vector<std::filesystem::path>& user_dirs) {
  AppliedPatch applied;
  std::string definition_id;
  const bool found = orchestrator.modify(agent_id, [&](SubAgentEntry& entry) {
    applied.outcome = blueprint::patch::apply_patch_to_entry(entry, patch);
    definition_id = entry.definition_id;
  });
  if (!found) return std::unexpected(fmt::format("SubAgent '{}' not found in registry", agent_id));
  if (!applied.outcome.any()) {
    log()->info("patch was a no-op; nothing persisted agent_id={}", agent_id);
    return applied;
  }
  // A sub-agent made from a definition carries an id of its own; the file to patch is
  // the definition's.
  const std::string target = definition_id.empty() ? agent_id : definition_id;
  auto written = blueprint::persist::persist_patched_definition(orchestrator.definitions(), target,
                                                                patch, user_dirs);
  if (!written) {
    return std::unexpected(
        fmt::format("persist patched definition for '{}': {}", agent_id, written.error()));
  }
  applied.written = std::move(*written);
  return applied;
}

SubagentConfigOps::SubagentConfigOps(db::DbPool pool, std::shared_ptr<meta::MetaHub> hub,
                                     std::shared_ptr<OrchestratorSlot> orchestrator,
                                     std::shared_ptr<KnownToolsSet> known_tools,
                                     std::vector<std::filesystem::path> user_dirs)
    : pool_(std::move(pool)),
      hub_(std::move(hub)),
      orchestrator_(std::move(orchestrator)),
      known_tools_(std::move(known_tools)),
      user_dirs_(std::move(user_dirs)) {}

std::string SubagentConfigOps::description() const {
  return "SubAgent 配置修改向导：根据用户需求修改已存在 SubAgent 的 system_prompt / tools / "
         "task_types / runtime。高风险字段（prompt / tools / task_types）必走「我的审批」；低风险"
         "（runtime）立即生效。适用所有 SubAgent（含内置）—— 内置以 shadow JSON 覆盖，不动二进制。";
}

bj::value SubagentConfigOps::parameters_schema() const {
  static constexpr std::string_view kOps[] = {"list_editable", "propose_update", "discard"};
  return meta::items_envelope_schema(
      kOps,
      "list_editable: 列出可改 SubAgent 当前配置（用于改前侦察）。data = {}\n"
      "propose_update: 提案修改一个 SubAgent。data = {agent_id, patch: {systemPrompt?, tools?, "
      "taskTypes?, runtime?{maxTurns,timeoutMs,pollIntervalSecs}}, user_intent?}\n"
      "discard: 取消一个 pending 的修改草稿。data = {approval_id}");
}

boost::asio::awaitable<ToolResult> SubagentConfigOps::execute(bj::value args,
                                                              const AgentContext& ctx) {
  const auto items = parse_items<ConfigItem>(args);
  const auto facts = meta::run_facts(ctx);
  auto run = [&](const ConfigItem& item) -> boost::asio::awaitable<ToolResult> {
    switch (item.op) {
      case ConfigItem::Op::ListEditable:
        co_return exec_list_editable();
      case ConfigItem::Op::ProposeUpdate:
        co_return co_await exec_propose_update(item.update, facts);
      case ConfigItem::Op::Discard:
        co_return co_await exec_discard(item.approval_id, facts);
    }
    co_return ToolResult{};
  };
  auto done = co_await meta::run_items(items, run);
  if (done.failure) co_return std::move(*done.failure);
  co_return ToolResult::success(meta::numbered(done.results, "\n"));
}

ToolResult SubagentConfigOps::exec_list_editable() const {
  const auto orchestrator = orchestrator_->get();
  if (!orchestrator) return ToolResult::error(kNotReady);
  const auto entries = orchestrator->entries();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size(); ++i)
    lines.push_back(editable_line(i + 1, entries[i]));
  const auto header =
      fmt::format("共 {} 个 SubAgent 可改（`subagent_config.propose_update`）：", entries.size());
  const std::string body =
      lines.empty() ? "（暂无可改 SubAgent）" : fmt::format("{}", fmt::join(lines, "\n\n"));
  return ToolResult::success(fmt::format("{}\n\n{}", header, body));
}

boost::asio::awaitable<ToolResult> SubagentConfigOps::exec_propose_update(
    const blueprint::patch::ProposeUpdateData& data, const meta::RunFacts& facts) {
  const std::string agent_id(trim_space(data.agent_id));
  if (agent_id.empty()) co_return ToolResult::error("agent_id is required");
  if (!sets_anything(data.patch)) {
    co_return ToolResult::error(
        "patch 至少要修改一个字段（systemPrompt / tools / taskTypes / runtime.*）");
  }
  const auto orchestrator = orchestrator_->get();
  if (!orchestrator) co_return ToolResult::error(kNotReady);
  const auto target = orchestrator->find(agent_id);
  if (!target) {
    co_return ToolResult::error_with_kind(
        ToolErrorKind::NotFound, fmt::format("SubAgent '{}' not found in registry", agent_id));
  }
  const auto known = known_tools_->snapshot();
  auto normalized = data.patch.validate(target->type, &known);
  if (!normalized) {
    co_return ToolResult::error(
        fmt::format("patch 校验失败：\n- {}", fmt::join(normalized.error(), "\n- ")));
  }

  if (!normalized->system_prompt && !normalized->tools && !normalized->task_types) {
    auto applied = apply_subagent_patch(*orchestrator, agent_id, *normalized, user_dirs_);
    if (!applied) throw std::runtime_error(applied.error());
    const auto parts = describe_outcome(applied->outcome);
    bj::array fields;
    for (const auto& p : parts) fields.emplace_back(p);
    hub_->agent_event(
        bj::object{{"type", "subagent_config_updated"},
                   {"agent_id", agent_id},
                   {"risk_level", "low"},
                   {"fields", std::move(fields)},
                   {"written_path", applied->written ? bj::value(applied->written->string())
                                                     : bj::value(nullptr)}});
    co_return ToolResult::success(fmt::format(
        "SubAgent '{}' runtime 配置已立即生效（{}）{}", agent_id, fmt::join(parts, ", "),
        applied->written ? fmt::format("，已写入 {}", applied->written->string()) : ""));
  }

  const auto payload = util::json::dump(
      bj::object{{"agent_id", agent_id}, {"patch", agent::json::to_value(*normalized)}});
  auto context =
      meta::context_with_intent(data.user_intent, normalized->render_preview(agent_id, *target));
  auto request = meta::draft_request(
      facts, fmt::format("修改 SubAgent：{}", target->name), std::move(context),
      fmt::format(
          "确认修改 SubAgent「{}」（agent_id={}）的配置吗？通过后立即热生效并持久化到 JSON。",
          target->name, agent_id),
      std::string(kUpdateKind), payload, subagent_blueprint::options_json({"通过修改", "拒绝"}));
  request.agent_name = target->name;
  request.resource_id = agent_id;
  const auto id = co_await approval::create_approval_request(pool_, *hub_, std::move(request));
  co_return ToolResult::success(fmt::format(
      "已提交 SubAgent 修改草稿（approval_id={}, target={}）。请引导用户去「我的审批」页面点击"
      "「通过修改」。批准后会立即热生效。",
      id, agent_id));
}

boost::asio::awaitable<ToolResult> SubagentConfigOps::exec_discard(const std::string& approval_id,
                                                                   const meta::RunFacts& facts) {
  co_return co_await subagent_blueprint::discard_draft(pool_, *hub_, facts.identity, approval_id,
                                                       kUpdateKind, "已取消修改草稿 {}");
}

}  // namespace nolva::agent::tools::subagent_config
