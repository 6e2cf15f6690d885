#include "agent/tools/meta/subagent_blueprint.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/definitions/text_rules.hpp"
#include "agent/text.hpp"
#include "agent/tools/approval/requests.hpp"
#include "agent/tools/items.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools::subagent_blueprint {
namespace {

struct ProposeData {
  blueprint::BlueprintSpec spec;
  std::optional<std::string> user_intent;
  static constexpr std::string_view kRecordName = "ProposeData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ProposeData::spec>("spec").required(),
                      field<&ProposeData::user_intent>("user_intent")};
  }
};

}  // namespace
}  // namespace nolva::agent::tools::subagent_blueprint

namespace nolva::util::json {

void Codec<agent::tools::subagent_blueprint::BlueprintItem>::read(
    const bj::value& v, agent::tools::subagent_blueprint::BlueprintItem& out, Reader& r) {
  using namespace agent::tools::subagent_blueprint;
  using agent::tools::meta::read_item_data;
  static constexpr std::array<std::string_view, 3> kOps = {"propose", "list_drafts", "discard"};
  const auto item = agent::tools::meta::read_typed_item(v, kOps, true, r);
  out.op = static_cast<BlueprintItem::Op>(item.op);
  switch (out.op) {
    case BlueprintItem::Op::Propose: {
      auto p = read_item_data<ProposeData>(*item.data, r);
      out.spec = std::move(p.spec);
      out.user_intent = std::move(p.user_intent);
      break;
    }
    case BlueprintItem::Op::ListDrafts:
      agent::tools::meta::require_object_data(item.data, r);
      break;
    case BlueprintItem::Op::Discard:
      out.approval_id = read_item_data<DiscardData>(*item.data, r).approval_id;
      break;
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::subagent_blueprint {

namespace bj = boost::json;
namespace requests = db::approval_requests;
using types::ToolErrorKind;

namespace {

auto log() { return logging::get("agent::tools::subagent_blueprint"); }

}  // namespace

std::shared_ptr<KnownToolsSet> create_known_tools_ref() {
  return std::make_shared<KnownToolsSet>();
}

std::string resolve_agent_name(const db::DbPool& pool, std::string_view agent_id) {
  try {
    auto conn = pool.get();
    return approval::resolve_agent_name(*conn, agent_id);
  } catch (const std::exception&) {
    return std::string(agent_id);
  }
}

std::string wizard_prefix(std::string_view identity_id) {
  return "wizard_" + text::first_chars(identity_id, 8) + "_";
}

std::string options_json(std::initializer_list<std::string_view> options) {
  bj::array arr;
  for (auto o : options) arr.emplace_back(o);
  return util::json::dump(arr);
}

boost::asio::awaitable<ToolResult> discard_draft(const db::DbPool& pool, MetaHub& hub,
                                                 const std::string& identity,
                                                 std::string_view approval_id,
                                                 std::string_view kind,
                                                 std::string_view done_text) {
  const std::string id(trim_space(approval_id));
  if (id.empty()) co_return ToolResult::error("approval_id is required");
  struct Outcome {
    std::optional<ToolResult> refusal;
    std::uint32_t pending = 0;
  };
  auto outcome = co_await runtime::blocking([&] {
    auto conn = pool.get();
    const auto row = requests::get_by_id(*conn, id);
    if (!row || row->identity_id != identity) {
      return Outcome{ToolResult::error_with_kind(ToolErrorKind::NotFound,
                                                 fmt::format("approval {} not found", id)),
                     0};
    }
    if (row->kind.value_or("") != kind) {
      return Outcome{ToolResult::error(
                         fmt::format("approval {} 不是 {} 类型，不能用此工具 discard", id, kind)),
                     0};
    }
    if (!requests::cancel(*conn, id)) {
      return Outcome{ToolResult::error(fmt::format(
                         "approval {} 已经被处理（resolved / cancelled / expired）", id)),
                     0};
    }
    return Outcome{std::nullopt, requests::count_pending(*conn, identity)};
  });
  if (outcome.refusal) co_return std::move(*outcome.refusal);
  hub.approval_count_changed(outcome.pending);
  co_return ToolResult::success(fill_placeholders(done_text, {id}));
}

std::expected<void, std::string> enforce_wizard_quota(const SubagentOrchestrator& orchestrator,
                                                      std::string_view identity_id) {
  const auto prefix = wizard_prefix(identity_id);
  std::size_t count = 0;
  for (const auto& e : orchestrator.entries()) {
    if (e.id.starts_with(prefix)) ++count;
  }
  if (count >= kWizardQuota) {
    return std::unexpected(
        fmt::format("wizard SubAgent quota exceeded for identity '{}': {}/{} active. "
                    "请先在 SubAgent 管理页面归档不再使用的助手。",
                    identity_id, count, kWizardQuota));
  }
  return {};
}

SubagentBlueprintOps::SubagentBlueprintOps(db::DbPool pool, std::shared_ptr<MetaHub> hub,
                                           std::shared_ptr<KnownToolsSet> known_tools)
    : pool_(std::move(pool)), hub_(std::move(hub)), known_tools_(std::move(known_tools)) {}

std::string SubagentBlueprintOps::description() const {
  return "SubAgent 创建向导：根据用户需求提案一个新 SubAgent，写入审批队列等待用户在「我的审批」"
         "页面通过。LLM 只能 propose / list_drafts / discard，不能直接 spawn。";
}

bj::value SubagentBlueprintOps::parameters_schema() const {
  constexpr std::string_view kGuide =
      "propose: 提案一个 SubAgent。data = {spec(BlueprintSpec, 必填): {slug(snake_case 短名), "
      "name(中文展示名), description?, kind(**resident**, 别名 reactive; 不能选 task —— wizard "
      "不支持单次脚本 kind, 详见下方), systemPrompt(>=50 字符), "
      "modelRole(chat|analysis|assist|knowledge_analysis), tools[](必须显式列出，不能 *), "
      "taskTypes[]?(仅 internal.* 前缀，rpc.<id> 自动注入), "
      "runtime?{maxTurns,timeoutMs,pollIntervalSecs}, rpcMaxConcurrent(1-5), "
      "ephemeral(true=不持久化到磁盘)}, user_intent?(原始用户问题)}\n"
      "⚠️ kind 选择：固定用 `resident`（接 dispatch / "
      "业务事件后跑完返回，可被反复调用；需要后台轮询再配 runtime.pollIntervalSecs，可选）。**禁用 "
      "task** —— DispatchTask 是单次脚本、wizard 路径下没有 instruction 字段、spawn 即死且不订阅 "
      "rpc.<id>，dispatch 永远派不到。\n"
      "⚠️ \"一次性\"语义：用 `ephemeral: true`（不写盘、重启消失），跟 kind "
      "正交。\n"
      "list_drafts: 列出本人 pending 的 blueprint 草稿。data = {}\n"
      "discard: 取消一个未审批的草稿。data = {approval_id}";
  static constexpr std::string_view kOps[] = {"propose", "list_drafts", "discard"};
  return meta::items_envelope_schema(kOps, kGuide);
}

boost::asio::awaitable<ToolResult> SubagentBlueprintOps::execute(bj::value args,
                                                                 const AgentContext& ctx) {
  const auto items = parse_items<BlueprintItem>(args);
  const auto facts = meta::run_facts(ctx);
  auto run = [&](const BlueprintItem& item) -> boost::asio::awaitable<ToolResult> {
    switch (item.op) {
      case BlueprintItem::Op::Propose:
        co_return co_await exec_propose(item, facts);
      case BlueprintItem::Op::ListDrafts:
        co_return co_await exec_list_drafts(facts);
      case BlueprintItem::Op::Discard:
        co_return co_await exec_discard(item, facts);
    }
    co_return ToolResult{};
  };
  auto done = co_await meta::run_items(items, run);
  if (done.failure) co_return std::move(*done.failure);
  co_return ToolResult::success(meta::numbered(done.results, "\n"));
}

boost::asio::awaitable<ToolResult> SubagentBlueprintOps::exec_propose(const BlueprintItem& item,
                                                                      const meta::RunFacts& facts) {
  const auto known = known_tools_->snapshot();
  auto validated = item.spec.validate(facts.identity, &known);
  if (!validated) {
    co_return ToolResult::error(
        fmt::format("blueprint 校验失败：\n- {}\n（请修正后再 propose；rpc.<id> 不要写到 "
                    "taskTypes，由系统自动注入。）",
                    fmt::join(validated.error(), "\n- ")));
  }
  const auto& spec = validated->spec;
  const auto& agent_id = validated->agent_id;
  auto payload = util::json::to_json_text(spec);
  auto context = meta::context_with_intent(item.user_intent, spec.render_preview(agent_id));
  const std::string_view note =
      spec.ephemeral ? "（一次性，重启后消失）" : "（持久化到 <data_dir>/agents/）";
  auto request = meta::draft_request(
      facts, fmt::format("创建 SubAgent：{}", spec.name), std::move(context),
      fmt::format("确认创建 SubAgent「{}」（agent_id={}）吗？通过后会立即上线{}。", spec.name,
                  agent_id, note),
      std::string(kBlueprintKind), std::move(payload), options_json({"通过创建", "拒绝"}));
  const auto id = co_await approval::create_approval_request(pool_, *hub_, std::move(request));
  co_return ToolResult::success(fmt::format(
      "已提交 SubAgent 创建草稿（approval_id={}, 推算 agent_id={}）。请引导用户去「我的审批」"
      "页面点击「通过创建」。批准后 SubAgent 自动上线，结果会通过任务回包通知你。",
      id, agent_id));
}

boost::asio::awaitable<ToolResult> SubagentBlueprintOps::exec_list_drafts(
    const meta::RunFacts& facts) {
  const auto count = co_await runtime::blocking([&]() -> std::size_t {
    try {
      auto conn = pool_.get();
      return requests::list_pending_by_kind(*conn, facts.identity, kBlueprintKind).size();
    } catch (const std::exception&) {
      return 0;  // an unreadable list reads as no drafts
    }
  });
  co_return ToolResult::success(fmt::format("{} 个未审批的 SubAgent 草稿", count));
}

boost::asio::awaitable<ToolResult> SubagentBlueprintOps::exec_discard(const BlueprintItem& item,
                                                                      const meta::RunFacts& facts) {
  co_return co_await discard_draft(pool_, *hub_, facts.identity, item.approval_id, kBlueprintKind,
                                   "已取消草稿 {}");
}

}  // namespace nolva::agent::tools::subagent_blueprint

namespace nolva::agent::blueprint::commit {

boost::asio::awaitable<std::expected<std::string, std::string>> commit_blueprint(
    orchestration::SubagentOrchestrator& orchestrator, std::string identity_id,
    std::string approval_id, std::shared_ptr<const definition::AgentDefinitionRegistry> definitions,
    BlueprintSpec spec) {
  auto log = logging::get("agent::blueprint::commit");
  if (auto quota = enforce_wizard_quota(orchestrator, identity_id); !quota) {
    co_return std::unexpected(quota.error());
  }
  const std::string agent_id = tools::subagent_blueprint::wizard_prefix(identity_id) + spec.slug;
  auto def = spec.to_agent_definition(agent_id);
  def.metadata["identity_id"] = identity_id;
  // The same conversion the definition registry applies to its own definitions.
  const definition::AgentDefinitionRegistry single({{agent_id, def}});
  auto entry = single.to_subagent_entry(agent_id, identity_id);
  if (!entry) {
    co_return std::unexpected(
        fmt::format("convert AgentDefinition '{}' to SubAgentEntry: {}", agent_id, entry.error()));
  }
  entry->id = agent_id;
  entry->created_by = "wizard";
  auto spawned = co_await orchestrator.spawn(std::move(*entry));
  if (!spawned) {
    co_return std::unexpected(
        fmt::format("spawn SubAgent '{}' from blueprint: {}", agent_id, spawned.error()));
  }
  if (definitions) {
    log->debug(
        "wizard agent persisted to DB only (no JSON file); will resurrect via restore_agents on "
        "next boot agent_id={}",
        *spawned);
  }
  log->info(
      "SubAgent blueprint committed and spawned (DB-only persistence) phase=blueprint.committed "
      "approval_id={} agent_id={} ephemeral={}",
      approval_id, *spawned, spec.ephemeral);
  co_return *spawned;
}

}  // namespace nolva::agent::blueprint::commit
