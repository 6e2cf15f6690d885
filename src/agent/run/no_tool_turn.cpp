#include "agent/run/no_tool_turn.hpp"

#include <fmt/format.h>

#include "agent/run/chars.hpp"
#include "agent/text.hpp"
#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::agent::runner {

using namespace llm::types;
using message::AgentMessage;

namespace {

auto log() { return logging::get("agent::runner::no_tool_turn"); }

struct Keyword {
  std::string_view pattern;
  std::string_view reported;
};
constexpr Keyword kKeywords[] = {
    {"现在注册", "现在注册"},
    {"现在开始", "现在开始"},
    {"接下来", "接下来"},
    {"下一步", "下一步"},
    {"我来", "我来"},
    {"我会", "我会"},
    {"准备", "准备"},
    {"紧接着", "紧接着"},
    {"继续", "继续"},
    {"让我重", "让我重"},
    {"让我修", "让我修"},
    {"让我再", "让我再"},
    {"重新调", "重新调"},
    {"工具格式", "工具格式"},
    {"格式有", "格式有"},
    {"格式不", "格式不"},
    {"我重试", "我重试"},
    {"我重新", "我重新"},
    {"now i'll", "now i'll"},
    {"next, ", "next,"},
    {"let me ", "let me"},
    {"i will ", "i will"},
    {"i'll ", "i'll"},
    {"about to ", "about to"},
    {"proceeding to", "proceeding to"},
};
constexpr std::string_view kStructuredMarkers[] = {"\"ok\":",
                                                   "\"status\":\"complete\"",
                                                   "\"status\": \"complete\"",
                                                   "\"status\":\"partial\"",
                                                   "\"status\": \"partial\"",
                                                   "\"templates_written\"",
                                                   "\"interactions_recorded\"",
                                                   "\"summary_md\"",
                                                   "\"can_resume\"",
                                                   "\"next_actions\""};
constexpr std::string_view kApprovalWords[] = {
    "提交审批", "发起审批", "正在为您确认", "正在确认中", "提交给商户", "审批请求", "正在审批"};
constexpr std::string_view kCapabilityAsks[] = {"能力",  "功能", "有哪些",    "有什么",    "可以做",
                                                "会做",  "能做", "会什么",    "tools",     "Tools",
                                                "TOOLS", "tool", "capabilit", "Capabilit", "能干"};
constexpr std::string_view kToolDescriptions[] = {
    "approval_ops", "subagent_ops", "工具列表", "我可以帮", "我能够帮",
    "以下是我",     "能力包括",     "功能包括", "我具备",   "可用工具"};

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
template <std::size_t N>
bool contains_any(std::string_view s, const std::string_view (&needles)[N]) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(s, n); });
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t read_counter(const AgentContext& ctx) {
  const auto* v = ctx.meta("narration_auto_resume_count");
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

Message assistant_text(const std::string& reply, const std::optional<std::string>& reasoning) {
  Message m;
  m.role = MessageRole::Assistant;
  m.content.emplace_back(TextPart{reply});
  if (reasoning && !reasoning->empty()) m.reasoning_content = *reasoning;
  return m;
}

Message user_text(std::string text) {
  Message m;
  m.role = MessageRole::User;
  m.content.emplace_back(TextPart{std::move(text)});
  return m;
}

// The first 140 characters of the reply, trimmed, and the keyword.
AgentMessage narration_stuck(std::string_view reply, std::string_view keyword) {
  const std::string_view head = first_chars(reply, 140);
  return AgentMessage{message::NarrationStuck{std::string(trim_space(head)), std::string(keyword)}};
}

bool embedded_tool_call(std::string_view reply) {
  return contains(reply, "[tool_use:") || contains(reply, "tool_call\n{") ||
         (contains(reply, "\"type\"") && contains(reply, "\"items\"") && contains(reply, "[{"));
}

}  // namespace

std::optional<std::string_view> detect_narration_keyword(std::string_view text) {
  const auto t = trim_space(text);
  if (util::char_count(t) < 10) return std::nullopt;
  if (t.ends_with("?") || t.ends_with("？")) return std::nullopt;
  if ((t.starts_with("{") || t.starts_with("[") || t.starts_with("```")) &&
      contains_any(t, kStructuredMarkers)) {
    return std::nullopt;
  }
  std::string lowered(t);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& k : kKeywords) {
    if (contains(is_ascii(k.pattern) ? std::string_view(lowered) : t, k.pattern)) return k.reported;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_no_tool_turn(const std::string& reply,
                                                const std::optional<std::string>& reasoning,
                                                std::string_view user_text_in, std::uint64_t turn,
                                                const RunnerConfig& config, bool has_approval_tool,
                                                AgentContext& ctx, std::vector<Message>& messages,
                                                const RunEvents& events) {
  // Unsigned arithmetic on purpose: max_turns 0 (no limit) wraps to the largest value.
  if (embedded_tool_call(reply) && turn + 1 <= config.max_turns - 1) {
    log()->warn("detected text-embedded tool call that could not be parsed content_len={}",
                reply.size());
    const std::string preview(first_chars(reply, 500));
    std::string_view visible = reply;
    if (auto at = visible.find("[tool_use:"); at != std::string_view::npos) {
      visible = visible.substr(0, at);
    } else if (auto at2 = visible.find("tool_call\n{"); at2 != std::string_view::npos) {
      visible = visible.substr(0, at2);
    }
    events.publish(AgentMessage{message::ContentReplace{std::string(trim_space(visible))}});
    events.publish(AgentMessage{message::Error{"工具调用格式错误，正在重试...", false}});
    messages.push_back(assistant_text(reply, reasoning));
    messages.push_back(
        user_text(fmt::format("⚠️ "
                              "系统错误：你试图在回复文本中嵌入工具调用，但这不是正确的方式。\n你的"
                              "输出内容（已截断）:\n```\n{}\n```\n\n"
                              "**你必须使用 API 原生的 function calling "
                              "机制来调用工具，不能在文本中输出工具调用的 JSON。**\n"
                              "请重新执行你的操作，这次使用正确的工具调用方式。",
                              preview)));
    return std::nullopt;
  }

  if (has_approval_tool && contains_any(reply, kApprovalWords)) {
    log()->debug(
        "approval keywords present in assistant text — observation only, no forced retry turn={} "
        "user_asks_capabilities={} response_describes_tools={}",
        turn + 1, contains_any(user_text_in, kCapabilityAsks),
        contains_any(reply, kToolDescriptions));
  }
  log()->debug("no tool calls, completing turn content_len={}", reply.size());

  if (const auto keyword = detect_narration_keyword(reply)) {
    const std::uint64_t count = read_counter(ctx);
    events.publish(narration_stuck(reply, *keyword));
    if (count < kNarrationBudget) {
      log()->info(
          "narration-without-action — auto-resuming turn={} keyword={} auto_resume_attempt={} "
          "max={} content_preview={}",
          turn + 1, *keyword, count + 1, kNarrationBudget, first_chars(reply, 80));
      messages.push_back(assistant_text(reply, reasoning));
      messages.push_back(
          user_text(fmt::format("你刚才说要继续工作（关键词:「{}"
                                "」）但没有调用任何工具就停了。现在请直接调用对应工具完成上一步。"
                                "如果你确实已经完成、或需要我提供更多信息，请明确说「已完成」或者用"
                                "一句话问我下一步要什么。",
                                *keyword)));
      ctx.metadata["narration_auto_resume_count"] = count + 1;
      return std::nullopt;
    }
    log()->info(
        "narration auto-resume budget exhausted, completing turn turn={} auto_resume_count={}",
        turn + 1, count);
  }

  messages.push_back(assistant_text(reply, reasoning));
  events.publish(AgentMessage{message::StatusChange{"completed"}});
  return reply;
}

}  // namespace nolva::agent::runner
