#include "memory/prompts.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace nolva::memory::prompts {

namespace {

struct TypeText {
  std::string_view type, description, when, how;
};

constexpr std::array<TypeText, 6> kTypes = {{
    {"user", "用户画像信息：角色、知识水平、沟通偏好", "当了解到用户的身份、专业背景、沟通风格时",
     "调整回复的专业程度和风格"},
    {"feedback", "行为修正指令：用户对 Agent 行为的纠正（做这个/别做那个）",
     "当用户明确纠正你的行为或给出操作偏好时", "后续操作中遵循这些纠正，避免重复错误"},
    {"project", "进行中的工作：目标、截止日期、当前进展", "当了解到用户的长期目标或进行中项目时",
     "提供持续性的项目跟踪和建议"},
    {"reference", "外部系统引用：API 端点、账号关联、第三方服务信息",
     "当用户提到外部系统、账号或技术细节时", "在需要操作相关系统时引用这些信息"},
    {"business", "业务上下文：经营特征、客户画像、定价策略、售后政策",
     "当了解到商家的业务模式、品类特征、客户群体时",
     "回复客户时参考定价策略；处理售后时参考退款政策；推荐方案时考虑经营特征"},
    {"preference", "操作偏好：Agent 行为的具体偏好设定（自动回复风格、处理阈值、审批规则）",
     "当用户设定具体的操作规则或行为偏好时", "执行自动操作前检查相关偏好约束"},
}};

constexpr std::string_view kIntro = R"PROMPT(你有一个持久记忆系统，可以跨会话保存和访问信息。

核心规则：
- 系统会自动提取和整理值得记住的信息，你不需要显式调用保存操作。
- 当你在对话中发现值得长期记住的信息时，在回复中自然地提及即可。
- 系统会在对话结束后自动分析并存储。
- 记忆是跨会话持久的 — 下次对话时相关记忆会自动召回注入上下文。
- 已召回的记忆可能已过时，在执行操作前请用当前数据验证。)PROMPT";

constexpr std::string_view kNotToSave = R"PROMPT(以下信息不需要保存为记忆：
- 可从当前数据推导的信息（商品列表、订单状态、库存数量）
- 临时性数据（实时价格、当前促销活动、临时折扣）
- 已在系统中有持久化的数据（订单记录、交易流水）
- 调试过程和中间步骤
- 过于具体的一次性任务细节
- 即使用户要求保存某些列表，也要思考其中什么是非显而易见的 — 那才值得保存)PROMPT";

constexpr std::string_view kSaving = R"PROMPT(记忆保存由系统自动处理：
1. 每轮对话结束后，系统自动分析是否有值得记住的信息
2. 自动提取并以 YAML frontmatter 格式存储到数据库
3. 定期执行 Dream（记忆整理），合并、去重、修剪
4. 你只需在回复中自然地包含发现的重要信息，系统会自行判断是否保存)PROMPT";

constexpr std::string_view kAccess = R"PROMPT(- 系统会自动在对话开始时为你召回相关记忆（最多 5 条）
- 不需要每轮都检查记忆
- MEMORY_DRIFT_CAVEAT: 召回的记忆可能已过时 — 在执行操作前用当前数据验证
- TRUSTING_RECALL: 记忆中的推荐操作在执行前应先验证其有效性
- 运行中检测到新话题时，系统可能会触发额外召回)PROMPT";

constexpr std::string_view kDistinction = R"PROMPT(区分三类持久信息：
- **记忆** = 跨会话持久信息（用户偏好、业务知识、操作规则）— 存储在记忆系统
- **计划** = 当前会话的临时任务追踪 — 仅存在于本次对话
- **上下文** = 搜索/查询获得的实时数据 — 通过工具调用获取)PROMPT";

constexpr std::string_view kFirstSentence = "你有一个持久记忆系统，可以跨会话保存和访问信息。";

std::string join_lines(std::initializer_list<std::string_view> lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

std::string build_memory_types_section() {
  std::string out;
  for (const auto& t : kTypes) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("**{}** — {}\n  - 何时保存: {}\n  - 如何使用: {}", t.type, t.description,
                       t.when, t.how);
  }
  return out;
}

std::string build_memory_prompt_section() {
  const std::string types = build_memory_types_section();
  return join_lines({"## 记忆系统", "", kIntro, "", "### 记忆类型", "", types, "",
                     "### 什么不该存", "", kNotToSave, "", "### 保存流程", "", kSaving, "",
                     "### 记忆访问", "", kAccess, "", "### 记忆与其他持久化的区别", "",
                     kDistinction});
}

std::string build_subagent_memory_prompt(bool include_details) {
  constexpr std::string_view kClosing1 =
      "系统会自动在对话开始时为你召回相关记忆，并在对话结束后自动提取值得记住的信息。";
  constexpr std::string_view kClosing2 = "如果下方 `## 相关记忆` 中有内容，请参考但注意验证时效性。";
  if (!include_details) return join_lines({"## 记忆系统", "", kFirstSentence, "", kClosing1, kClosing2});
  const std::string types = build_memory_types_section();
  return join_lines({"## 记忆系统", "", kFirstSentence, "", "### 记忆类型", "", types, "",
                     "### 什么不该存", "", kNotToSave, "", kClosing1, kClosing2});
}

}  // namespace nolva::memory::prompts
