#include "agent/run/compact.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/run/working_memory.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "util/time.hpp"

namespace nolva::agent::compact {

using namespace llm::types;

namespace {

auto log() { return logging::get("agent.compact"); }

constexpr std::size_t kHeadBytes = 2048;
constexpr std::string_view kSummaryInstruction =
    "你是一个对话摘要助手。请将以下对话记录压缩为一段简洁的摘要，保留所有关键信息、决策和待办事项。"
    "注意：输入里每条消息的长尾内容已被裁剪（标有 `[…截断 X 字符]`），这是正常现象 — "
    "你只需要理解对话主线即可，不用试图还原被裁的具体内容。";

}  // namespace

bool needs_compaction(std::span<const Message> messages, std::uint64_t context_window) {
  return memory::estimate_messages_tokens(messages) > context_window * 3 / 4 ||
         messages.size() >= kCompactMessageCount;
}

std::string truncate_for_compact(std::string_view text) {
  if (text.size() <= kHeadBytes) return std::string(text);
  // Keep the character covering byte 2048 whole: step past its continuation bytes.
  std::size_t end = kHeadBytes + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return fmt::format("{}\n[…截断 {} 字符]", text.substr(0, end), text.size() - end);
}

namespace {
struct Transcript {
  std::string text;
  std::size_t full = 0;
  std::size_t shortened = 0;
};

Transcript transcript_of(std::span<const Message> messages) {
  Transcript t;
  bool first = true;
  for (const auto& m : messages) {
    for (const auto& part : m.content) {
      const auto* p = std::get_if<TextPart>(&part);
      if (!p) continue;
      const std::string cut = truncate_for_compact(p->text);
      t.full += p->text.size();
      t.shortened += cut.size();
      if (!first) t.text += '\n';
      first = false;
      t.text += fmt::format("[{}] {}", display_name(m.role), cut);
    }
  }
  return t;
}
}  // namespace

std::string build_transcript(std::span<const Message> messages) {
  return transcript_of(messages).text;
}

boost::asio::awaitable<std::expected<std::string, std::string>> compact_messages(
    runner::TurnModel& model, std::span<const Message> messages) {
  Transcript t = transcript_of(messages);
  const std::size_t reduction = t.full == 0 ? 0 : 100 - t.shortened * 100 / t.full;
  log()->info(
      "compaction input prepared message_count={} original_chars={} compacted_input_chars={} "
      "reduction_pct={}",
      messages.size(), t.full, t.text.size(), reduction);

  std::vector<Message> request{Message::system(std::string(kSummaryInstruction)),
                               Message::user(fmt::format("请摘要以下对话:\n\n{}", t.text))};
  InferenceConfig config;
  config.temperature = 0.3f;
  config.max_tokens = 1024;
  const auto started = util::now_ms();
  auto call = model.send("Assist", request, config);
  auto outcome = co_await runtime::with_timeout(kCompactTimeout, std::move(call));
  if (!outcome) {
    co_return std::unexpected(fmt::format("compact LLM call timed out after {}s (input_chars={})",
                                          kCompactTimeout.count(), t.text.size()));
  }
  if (!*outcome) {
    co_return std::unexpected(fmt::format("Compact LLM call failed: {}", outcome->error().what()));
  }
  log()->info("compaction llm call returned elapsed_ms={} summary_chars={}",
              util::now_ms() - started, (*outcome)->content.size());
  co_return std::move((*outcome)->content);
}

}  // namespace nolva::agent::compact
