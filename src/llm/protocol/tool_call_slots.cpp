#include "llm/protocol/tool_call_slots.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "log/logging.hpp"
#include "util/json_repair.hpp"
#include "util/text.hpp"

namespace nolva::llm::protocol::openai {

namespace json = boost::json;

namespace {

constexpr std::string_view kLogTarget = "llm::protocol::openai";
constexpr std::size_t kPreviewBytes = 240;
constexpr std::size_t kTailBytes = 60;

constexpr std::string_view kHintPlaceholder =
    "模型输出了字面 `[...]` / `{...}` 占位文本而不是真实参数. 有些 provider "
    "在参数列表很长时会这样. "
    "重试一次; 还不行就拆成多个单项调用, 或换更强的模型.";
constexpr std::string_view kHintTruncated =
    "流在参数中途被切断 (finish=length 或括号不配对). 调大模型 max_tokens, 拆分调用, 或排查 "
    "provider "
    "上游超时.";
constexpr std::string_view kHintMalformed =
    "参数结构损坏 — 模型输出了非法 JSON 形状 (嵌套错 / 多括号等). 改成更简单的单项调用 或更清晰的 "
    "schema 通常能改善.";
constexpr std::string_view kRemediation =
    "用更短 / 更干净的参数重试. 常见原因: (1) 你把长指令塞进了 `data.instructions` / `data.notes` "
    "这种目标 SubAgent intent spec 没声明的自由字段 —— 删掉它们, 改用 spec 里真正的字段; (2) "
    "参数确实太长撑爆流式层 —— 拆成多个小派发, 或用 `agent_emit` 把长 brief 落进 inbox/kb "
    "然后在派发参数里用 id 引用. 没有硬性字符上限, 但软建议单次 tool_call 参数 ≤ 2000 字符 —— "
    "超过后上游网关更容易把流截断. 保持参数结构精简, 跟目标 intent spec 对齐.";
constexpr std::string_view kMissingIdNote =
    "this provider omits tool_call.id in streaming deltas (common on CN OpenAI-compat gateways: "
    "DeepSeek/Qwen/GLM/Doubao/MiniMax/Moonshot). Synthesizing process-globally-unique ids "
    "(monotonic seq + idx + tool_name) so repeated calls don't collide across turns; subsequent "
    "occurrences logged at DEBUG.";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of whole characters within `max_bytes`.
std::string_view head_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(s[cut])) --cut;
  return s.substr(0, cut);
}

// The last `max_bytes`, moved forward to the next character boundary.
std::string_view tail_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(s[start])) ++start;
  return s.substr(start);
}

std::string_view hint_for(std::string_view mode) {
  if (mode == "placeholder") return kHintPlaceholder;
  if (mode == "malformed") return kHintMalformed;
  return kHintTruncated;
}

std::string synth_id(std::string_view prefix, std::size_t position, std::string_view name,
                     SynthIdSequence& ids) {
  return fmt::format("{}_{}_{}_{}", prefix, position, name, ids.next());
}

types::NativeToolCall truncation_error_call(std::size_t position, const ToolCallSlot& slot,
                                            std::optional<std::string_view> finish_reason,
                                            const std::string& parse_error, SynthIdSequence& ids) {
  const std::string_view args = slot.arguments;
  const auto mode = classify_unusable_arguments(args, finish_reason);
  const auto hint = hint_for(mode);
  const auto preview = head_bytes(args, kPreviewBytes);
  const auto tail = tail_bytes(args, kTailBytes);
  const std::string_view finish = finish_reason.value_or("<unknown>");
  logging::get(kLogTarget)
      ->warn(
          "streaming tool_call args unusable — surfacing as __truncation_error__ tool_result so "
          "agent learns tool={} args_len={} args_preview={:?} args_tail={:?} finish_reason={} "
          "error={:?} failure_mode={} hint={}",
          slot.name, args.size(), preview, tail, finish, parse_error, mode, hint);
  json::object arguments{
      {"intended_tool", slot.name}, {"failure_mode", mode}, {"args_len", args.size()},
      {"finish_reason", finish},    {"hint", hint},         {"remediation", kRemediation},
      {"args_preview", preview},    {"args_tail", tail},
  };
  std::string id =
      slot.id.empty() ? synth_id("call_synth_truncerr", position, slot.name, ids) : slot.id;
  return {std::move(id), std::string(kTruncationErrorTool), std::move(arguments)};
}

}  // namespace

SynthIdSequence& SynthIdSequence::process() {
  static SynthIdSequence instance;
  return instance;
}

std::string_view classify_unusable_arguments(std::string_view arguments,
                                             std::optional<std::string_view> finish_reason) {
  static constexpr std::array<std::string_view, 4> kPlaceholders = {"[...]", "[…]", "{...}", "{…}"};
  for (const auto p : kPlaceholders) {
    if (arguments.find(p) != std::string_view::npos) return "placeholder";
  }
  if (finish_reason == "length") return "truncated";
  const auto text = util::trim_end(arguments);
  if (text.empty()) return "truncated";
  util::JsonStringTracker tracker;
  long squares = 0;
  long braces = 0;
  for (const char c : text) {
    if (!tracker.step(c)) continue;
    switch (c) {
      case '[':
        ++squares;
        break;
      case ']':
        --squares;
        break;
      case '{':
        ++braces;
        break;
      case '}':
        --braces;
        break;
      default:
        break;
    }
  }
  const char last = text.back();
  const bool balanced = !tracker.in_string() && squares == 0 && braces == 0;
  return balanced && last != ',' && last != ':' && last != '\\' ? "malformed" : "truncated";
}

std::optional<types::NativeToolCall> finalize_tool_call_slot(
    std::size_t position, const ToolCallSlot& slot, std::optional<std::string_view> finish_reason,
    SynthIdSequence& ids) {
  if (slot.name.empty()) return std::nullopt;
  const std::string_view args = slot.arguments;
  const auto log = logging::get(kLogTarget);

  auto parsed = util::parse_strict(args);
  if (parsed) {
    std::string id = slot.id;
    if (id.empty()) {
      id = synth_id("call_synth", position, slot.name, ids);
      if (ids.claim_first_warning()) {
        log->warn(
            "streaming tool_call missing `id` from provider; synthesized one (first-seen warning, "
            "subsequent at DEBUG) tool={} idx={} synthetic_id={} note={}",
            slot.name, position, id, kMissingIdNote);
      } else {
        log->debug(
            "streaming tool_call missing `id` from provider; synthesized one tool={} idx={} "
            "synthetic_id={}",
            slot.name, position, id);
      }
    }
    return types::NativeToolCall{std::move(id), slot.name, std::move(*parsed)};
  }

  std::optional<json::value> repaired;
  if (auto closed = util::repair_unbalanced_brackets(args, util::kMaxClosersAdded)) {
    if (auto value = util::parse_strict(*closed)) {
      log->warn(
          "auto-repaired tool_call args by appending closing brackets — provider clipped final "
          "`}}`/`]` chars; recovered without burning a turn tool={} args_len={} added={}",
          slot.name, args.size(),
          static_cast<long long>(closed->size()) - static_cast<long long>(args.size()));
      repaired = std::move(*value);
    }
  }
  if (!repaired) {
    if (auto trimmed = util::repair_duplicate_closer(args, util::kMaxCloserRemovals)) {
      if (auto value = util::parse_strict(*trimmed)) {
        log->warn(
            "auto-repaired tool_call args by removing one extra close-bracket — provider/model "
            "duplicated `}}` or `]`; recovered without burning a turn tool={} args_len={} "
            "removed={}",
            slot.name, args.size(), args.size() - trimmed->size());
        repaired = std::move(*value);
      }
    }
  }
  if (!repaired) {
    return truncation_error_call(position, slot, finish_reason, parsed.error(), ids);
  }
  std::string id = slot.id.empty() ? synth_id("call_synth", position, slot.name, ids) : slot.id;
  return types::NativeToolCall{std::move(id), slot.name, std::move(*repaired)};
}

std::vector<types::NativeToolCall> finalize_tool_call_slots(
    std::span<const ToolCallSlot> slots, std::optional<std::string_view> finish_reason,
    SynthIdSequence& ids) {
  std::vector<types::NativeToolCall> out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (auto call = finalize_tool_call_slot(i, slots[i], finish_reason, ids)) {
      out.push_back(std::move(*call));
    }
  }
  return out;
}

}  // namespace nolva::llm::protocol::openai
