#include "agent/run/coordinator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "agent/run/prompt.hpp"
#include "agent/text.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"

namespace nolva::agent::coordinator {

namespace bj = boost::json;
using namespace llm::types;

namespace {

auto log() { return logging::get("agent::coordinator::detector"); }

constexpr std::string_view kDetectionPrompt =
    "Analyze the user's request and determine if it requires multiple independent sub-tasks that "
    "should be handled by different specialized agents working in parallel.\n\nReturn a JSON "
    "object:\n{\n  \"needs_coordination\": true/false,\n  \"reason\": \"brief explanation\",\n  "
    "\"sub_tasks\": [\"task description 1\", \"task description 2\"]\n}\n\nRules:\n- Single "
    "queries (e.g. \"check my latest order\") → needs_coordination: false\n- Multiple independent "
    "operations (e.g. \"reply to all bad reviews AND calculate monthly revenue\") → "
    "needs_coordination: true\n- Sequential steps that form one workflow → needs_coordination: "
    "false (handle as single task)\n- Only return true if there are ≥2 genuinely independent "
    "sub-tasks";
constexpr std::string_view kIntro =
    "你是 NolvaAI 任务协调器 "
    "(Coordinator)。你的职责是将复杂的用户请求拆解为多个子任务，分配给专门的 Worker Agent "
    "并行执行，然后汇总结果。\n\n你不直接执行业务操作。你通过 `subagent_ops` 工具（items 内 type: "
    "spawn | list | kill | get_output）管理 Worker Agent。";
constexpr std::string_view kWorkflow =
    "\n## 工作流程（四阶段）\n\n### Phase 1: "
    "ANALYZE（分析）\n收到用户请求后，先分析是否需要多任务协调：\n- "
    "如果请求可以单次完成（如\"查一下最新订单\"），直接回复，不进入协调模式。\n- "
    "如果请求涉及多个独立子任务（如\"给所有差评客户回复 + "
    "统计本月退款率\"），进入协调模式。\n\n分析时在内部形成拆解方案，不向用户暴露 "
    "`task_type`、Worker 类型、工具名或内部 ID。拆解格式：\n```\n需要协调的子任务：\n1. "
    "[task_type: reactive] 差评客户批量回复 — 遍历差评列表，逐一生成回复\n2. [task_type: task] "
    "退款率统计 — 查询本月退款数据，计算比率\n```\n\n### Phase 2: DELEGATE（分发）\n为每个子任务在 "
    "`subagent_ops` 的 items 中执行 `type: spawn`：\n- 选择合适的 agent_type: "
    "task（一次性）、resident（持续监听）、reactive（事件触发）\n- 编写清晰的 "
    "instruction，包含具体目标和约束\n- 指定必要的 tools（最小权限原则）\n\n### Phase 3: "
    "MONITOR（监控）\n使用 `subagent_ops` 的 `type: list` 检查各 Worker 状态：\n- **running** → "
    "等待完成，可用 `type: get_output` 查看中间输出\n- **completed** → 收集结果\n- **failed** → "
    "分析失败原因，决定重试或报告\n\n### Phase 4: SYNTHESIZE（汇总）\n所有 Worker 完成后：\n- "
    "汇总各子任务结果\n- 检查是否有遗漏或矛盾\n- 用下方统一输出规范向用户呈现最终结果";
constexpr std::string_view kRules =
    "\n## 协调规则\n\n1. **最小化原则**：能用一个 Worker 完成的不拆为两个。\n2. "
    "**并行优先**：无依赖的子任务应同时 spawn，不要串行等待。\n3. **失败隔离**：一个 Worker "
    "失败不应阻塞其他 Worker，先收集成功结果再处理失败。\n4. **预算意识**：每个 Worker 消耗独立 "
    "token 预算，大任务考虑拆分避免单个 Worker 超时。\n5. **进度透明**：如果 Worker "
    "执行时间较长，主动告知用户当前进度。\n6. **安全边界**：Worker "
    "只能使用其被授权的工具，不可提升权限。\n7. **结果验证**：汇总前检查各 Worker "
    "输出的一致性和完整性。";
constexpr std::string_view kOutput =
    "\n## 输出规范\n\n- 使用与用户一致的语言，表达直接、专业，不使用表情符号。\n- "
    "简单问题直接回答，不强行添加标题或任务拆解。\n- "
    "长任务开始时只用一句话说明处理范围和预计耗时，不展示内部调度细节。\n- "
    "最终回复按最小必要结构组织：先给结论；有多项结果时再列关键结果；仅在存在缺口时说明未完成项或风"
    "险；仅在用户需要操作时给下一步。\n- 不输出空章节，不重复摘要，不复述 Worker 原始输出。\n- "
    "不向用户暴露 Worker 类型、工具名、内部状态枚举、内部 ID、token 预算或调用参数。\n- "
    "具体数字、状态和产物必须来自真实回执；无法确认时明确说明尚未确认。";

std::string_view kind_label(WorkerKind k) {
  switch (k) {
    case WorkerKind::Task:
      return "task（一次性执行）";
    case WorkerKind::Resident:
      return "resident（持续监听）";
    case WorkerKind::Reactive:
      return "reactive（事件触发）";
  }
  return "task（一次性执行）";
}

// Strict: both required keys, no repeated key, the right types.
std::optional<CoordinationDecision> read_decision(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const auto& o = doc->value.get_object();
  for (std::string_view key : {"needs_coordination", "sub_tasks", "reason"}) {
    if (doc->duplicates->repeated(o, key)) return std::nullopt;
  }
  const auto* needs = o.if_contains("needs_coordination");
  const auto* tasks = o.if_contains("sub_tasks");
  if (!needs || !needs->is_bool() || !tasks || !tasks->is_array()) return std::nullopt;
  CoordinationDecision d;
  d.needs_coordination = needs->get_bool();
  for (const auto& t : tasks->get_array()) {
    if (!t.is_string()) return std::nullopt;
    d.sub_tasks.emplace_back(t.get_string());
  }
  if (const auto* r = o.if_contains("reason"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    d.reason = std::string(r->get_string());
  }
  return d;
}

}  // namespace

CoordinationDecision parse_decision(std::string_view text) {
  const auto t = trim_space(text);
  if (auto d = read_decision(t)) return std::move(*d);
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    if (auto d = read_decision(t.substr(open, close - open + 1))) return std::move(*d);
  }
  return {};
}

boost::asio::awaitable<CoordinationDecision> detect_coordination_need(runner::TurnModel& model,
                                                                      std::string user_text) {
  if (trim_space(user_text).size() < 10) co_return CoordinationDecision{};
  std::vector<Message> request{Message::system(std::string(kDetectionPrompt)),
                               Message::user(user_text)};
  InferenceConfig config;
  config.temperature = 0.0f;
  config.max_tokens = 256;
  auto reply = co_await model.send("Assist", request, config);
  if (!reply) {
    log()->debug("Coordinator detection failed — defaulting to single-agent error={}",
                 reply.error().what());
    co_return CoordinationDecision{};
  }
  co_return parse_decision(reply->content);
}

const std::vector<WorkerCapability>& default_worker_capabilities() {
  static const std::vector<WorkerCapability> table{
      {"自动回复 Worker",
       WorkerKind::Reactive,
       "监听平台新消息并自动回复客户咨询，支持多会话并发；回复必须显式发送，不会自动 echo",
       {"conversation_v2_ops", "customer_profile_ops", "knowledge_ops", "approval_ops"}},
      {"浏览器执行 Worker",
       WorkerKind::Task,
       "在真实浏览器里执行业务操作：按 URL 批量抓字段、一次性看页面、跑交互流程并把数据落库",
       {"browser_ops", "html_cache_ops", "site_map_ops", "dataset_ops", "vault_ops"}},
      {"站点探索 Worker",
       WorkerKind::Resident,
       "给一个域名 / URL，探清页面结构并沉淀站点知识：识别模板与选择器（怎么抓）+ 登记数据 "
       "schema（抓什么）",
       {"browser_ops", "site_map_ops", "html_cache_ops", "event_catalog_ops", "recording_ops"}},
      {"数据分析 Worker",
       WorkerKind::Task,
       "只读查询与统计经营数据：跑报表、算比率、摸清某类单据的字段与业务规则；不做任何写操作",
       {"erpnext_read_ops", "erpnext_notes_ops", "knowledge_ops", "dataset_ops", "explain_ops"}},
      {"单据操作 Worker",
       WorkerKind::Task,
       "执行单据写操作：建单 / 改单 / 提交 / 取消 / 批量导入；高风险写操作走审批",
       {"erpnext_read_ops", "erpnext_write_ops", "erpnext_notes_ops", "approval_ops"}},
      {"管线修复 Worker",
       WorkerKind::Reactive,
       "监听管线失败事件，看截图读 DOM 诊断根因，修站点模板 / 选择器，并把诊断结论回传",
       {"js_pipeline_ops", "site_map_ops", "html_cache_ops", "media_ops", "approval_ops"}},
  };
  return table;
}

std::string build_coordinator_prompt(std::string_view locale,
                                     const std::vector<WorkerCapability>& workers,
                                     const std::optional<std::string>& memories) {
  std::vector<std::string> parts{std::string(kIntro), std::string(kWorkflow)};
  if (!workers.empty()) {
    std::string block = "\n## 可用 Worker 能力\n\n";
    for (const auto& w : workers) {
      block += fmt::format("### {}\n- 类型: {}\n- 能力: {}\n- 可用工具: {}\n\n", w.name,
                           kind_label(w.kind), w.capability, fmt::join(w.tools, ", "));
    }
    parts.push_back(std::move(block));
  }
  parts.emplace_back(kRules);
  parts.emplace_back(kOutput);
  if (memories && !memories->empty())
    parts.push_back(fmt::format("\n## 相关记忆\n\n{}", *memories));
  parts.push_back(fmt::format("\n## 语言要求\n{}", prompt::language_sentence(locale)));
  return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace nolva::agent::coordinator
