#include "agent/run/prompt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/definitions/registry.hpp"
#include "agent/skills/skill_registry.hpp"
#include "log/logging.hpp"
#include "memory/prompts.hpp"

namespace nolva::agent::prompt {

namespace {

auto log() { return logging::get("agent::prompt"); }

constexpr std::string_view kStrictRules =
    "\n\n**严格规则**:\n- 你**必须且只能**通过 API 原生的 function calling 机制调用工具。\n- "
    "**绝对禁止**在回复文本中输出工具调用的 JSON、函数名或参数。\n- 如果你想调用工具，直接使用 "
    "function call，不要写在回复正文里。\n- "
    "调用工具前先写一句过程叙述（规范见「过程叙述」一节）。\n- "
    "收到工具结果后，将其整合到自然语言回复中。\n";
constexpr std::string_view kItemsEnvelope =
    "\n## 工具调用信封（重要，所有 _ops 工具共用）\n**所有名字以 `_ops` "
    "结尾的工具，参数结构都是同一个批量信封**：\n\n```\n{\n  \"items\": [\n    {\"type\": "
    "\"<op_name>\", \"data\": {...}},\n    {\"type\": \"<op_name>\", \"data\": {...}}\n  "
    "]\n}\n```\n\n**铁律**：\n- 哪怕只调一次也必须 `items: [{...}]` 包一层；不允许直接发裸 op。\n- "
    "字段叫 `type` **不是** `op`、不是 `action`、不是 `kind`。\n- 业务参数放 `data` 里；`data` "
    "也是对象，不是裸字符串。\n- 想批量执行多个操作，就在 `items` 数组里 push 多个，**不要**多次 "
    "function call。\n\n常见错误（会立刻报 `参数解析失败`）：\n- "
    "`{\"type\":\"read\",\"data\":{...}}` —— 漏外层 `items`\n- "
    "`{\"items\":[{\"op\":\"read\",...}]}` —— 用了 `op` 不是 `type`\n- "
    "`{\"items\":[{\"type\":\"read\",\"skill_id\":\"x\"}]}` —— 业务参数没放 `data` 里\n- 把 "
    "`task_type` 等业务字段写在外层 `items` 平级 —— 应该塞 `data` 内部\n\n正确（以 "
    "`skill_ops.read` "
    "为例）：\n```\n{\"items\":[{\"type\":\"read\",\"data\":{\"skill_id\":\"web-automation\"}}]}\n`"
    "``\n\n批量（一次 call 读两个 skill）：\n```\n{\"items\":[\n  "
    "{\"type\":\"read\",\"data\":{\"skill_id\":\"web-automation\"}},\n  "
    "{\"type\":\"read\",\"data\":{\"skill_id\":\"subagent-dispatch\"}}\n]}\n```\n\n极少数例外（如 "
    "`agent_emit` / `subagent_blueprint` / `subagent_config`）参数不一样，\n以那个工具自己 "
    "description 里给的 schema 为准；其余一律按上面这个信封写。";
constexpr std::string_view kNarration =
    "\n## "
    "过程叙述(每轮工具调用前的那句话)\n调用工具前先写一句简短叙述。它会**原样作为该轮的标题**"
    "展示在用户界面里,按这个标准写:\n- "
    "**讲业务意图,不讲实现**:「查费用类科目,找制造费用归集账户」✓;「调用 erpnext_read_ops 传 "
    "filters」✗。\n- **内部细节不外漏**:参数名 / 字段名 / 工具名 / JSON 键(`task_type`、`rpc.*` "
    "这类)是你和工具之间的事,不进叙述。\n  "
    "参数写错了就改对重试,叙述只说「参数有误,已调整重试」,不展开纠错过程。\n- "
    "**不说空话**:不用「好的,我来…」「收到,现在开始…」这类应答式开头,直接说做什么、为什么。\n- "
    "**不复读**:同一进展只说一次;上一轮已说「3 步全部完成」,这一轮别换个说法再说一遍。\n- "
    "**关键结果带具体值**:「找到 5101 - 制造费用」比「已找到目标科目」对用户有用得多。";
constexpr std::string_view kSkillsConvention =
    "\n## Skills 调用约定\n- 调任何业务工具前，先 `skill_ops.read({skill_id})` 拿对应 skill "
    "的完整执行步骤；\n- 同 turn 内已 read 过的 skill 不要再 read 第二次；\n- **跨 turn** 必须重读 "
    "—— 商家可能在两次客户消息之间改了策略（如议价规则）；\n- 纯闲聊（\"你好\"/\"谢谢\"）可跳过 "
    "skill_ops 直接答；任何业务关键词都走三段链。";
constexpr std::string_view kFallbackRole =
    "你是 NolvaAI "
    "智能助手。你帮助用户搜索商家、发布需求、管理订单、与商家沟通，也帮助商家管理店铺、"
    "处理订单、回复客户咨询、分析经营数据。";

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::optional<std::string> core_doc(std::string_view name) {
  const auto& core = skills::global().core();
  const auto it = core.find(std::string(name));
  if (it == core.end()) return std::nullopt;
  return it->second;
}

std::string memory_prompt_section() { return nolva::memory::prompts::build_memory_prompt_section(); }
std::string subagent_memory_prompt(bool details) {
  return nolva::memory::prompts::build_subagent_memory_prompt(details);
}

class Assembler {
 public:
  void add(PromptSeg kind, std::string_view label, std::string text) {
    const std::uint64_t tokens = text.size() / 3;
    if (!stats_.segments.empty()) text_ += '\n';
    text_ += text;
    stats_.segments.push_back(SegmentStat{std::string(label), tokens, kind});
    (kind == PromptSeg::System   ? stats_.system
     : kind == PromptSeg::Skills ? stats_.skills
                                 : stats_.memory) += tokens;
  }
  BuiltPrompt finish() { return BuiltPrompt{std::move(text_), std::move(stats_)}; }

 private:
  std::string text_;
  PromptStats stats_;
};

}  // namespace

std::string_view language_sentence(std::string_view locale) {
  if (locale == "en" || locale == "en-US") return "You MUST respond entirely in English.";
  if (locale == "ja" || locale == "ja-JP") return "日本語で回答してください。";
  return "你必须始终使用简体中文回复。";
}

std::string resolve_role_desc(const definition::registry::AgentDefinitionRegistry* definitions) {
  if (definitions) {
    for (const auto* def : definitions->list()) {
      if (def->kind != definition::AgentKind::Main) continue;
      auto prompt = definitions->resolve_prompt(*def);
      if (prompt) return std::move(*prompt);
      log()->warn("Failed to resolve main agent prompt; using fallback id={} error={}", def->id,
                  prompt.error());
      break;
    }
  }
  return std::string(kFallbackRole);
}

BuiltPrompt build_system_prompt_with_stats(const PromptInputs& in) {
  Assembler a;
  a.add(PromptSeg::System, "角色定义", resolve_role_desc(in.definitions));
  if (present(in.merchant_info)) {
    a.add(PromptSeg::System, "商家信息", fmt::format("\n## 商家信息\n{}", *in.merchant_info));
  }
  if (!in.tool_names.empty()) {
    a.add(PromptSeg::System, "工具使用规则",
          fmt::format("\n## 可用工具\n你可以使用以下工具: {}{}", fmt::join(in.tool_names, ", "),
                      kStrictRules));
    a.add(PromptSeg::System, "操作规范", std::string(kItemsEnvelope));
    a.add(PromptSeg::System, "过程叙述规范", std::string(kNarration));
  }
  const std::string index =
      skills::global().build_index_for(in.skill_filter.value_or(std::vector<std::string>{}));
  if (!index.empty()) a.add(PromptSeg::Skills, "技能索引", "\n" + index);
  if (auto doc = core_doc("file-handling.md"))
    a.add(PromptSeg::Skills, "文件处理策略", "\n" + *doc);
  if (auto doc = core_doc("safety-rules.md")) a.add(PromptSeg::Skills, "安全规则", "\n" + *doc);
  a.add(PromptSeg::System, "记忆系统说明", "\n" + memory_prompt_section());
  if (present(in.memories)) {
    a.add(PromptSeg::Memory, "相关记忆", fmt::format("\n## 相关记忆\n\n{}", *in.memories));
  }
  if (present(in.project_context)) {
    a.add(PromptSeg::System, "项目上下文", fmt::format("\n## 项目上下文\n{}", *in.project_context));
  }
  if (present(in.project_memory)) {
    a.add(
        PromptSeg::Memory, "项目记忆",
        fmt::format("\n## 项目记忆\n本会话属于一个项目,以下是该项目沉淀的跨任务共享知识/决策/偏好,"
                    "回答时应遵循:\n\n{}",
                    *in.project_memory));
  }
  a.add(PromptSeg::System, "语言要求",
        fmt::format("\n## 语言要求\n{}", language_sentence(in.locale)));
  a.add(PromptSeg::Skills, "技能引导", std::string(kSkillsConvention));
  return a.finish();
}

std::string build_subagent_system_prompt(std::string_view role_desc, bool memory_flag,
                                         const std::optional<std::string>& memories,
                                         const std::optional<std::string>& extra_instructions,
                                         std::string_view locale,
                                         const std::optional<std::vector<std::string>>& skills) {
  std::vector<std::string> parts{std::string(role_desc)};
  if (auto doc = core_doc("safety-rules.md")) parts.push_back("\n" + *doc);
  parts.emplace_back(kItemsEnvelope);
  parts.emplace_back(kNarration);
  const std::string index =
      skills::global().build_index_for(skills.value_or(std::vector<std::string>{}));
  if (!index.empty()) parts.push_back("\n" + index);
  parts.push_back("\n" + subagent_memory_prompt(memory_flag));
  if (present(memories)) parts.push_back(fmt::format("\n## 相关记忆\n\n{}", *memories));
  if (present(extra_instructions)) parts.push_back("\n" + *extra_instructions);
  parts.push_back(fmt::format("\n## 语言要求\n{}", language_sentence(locale)));
  parts.emplace_back(kSkillsConvention);
  return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace nolva::agent::prompt
