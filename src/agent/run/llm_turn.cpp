#include "agent/run/llm_turn.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "agent/run/working_memory.hpp"
#include "agent/text.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"

namespace nolva::agent::runner {

using message::AgentMessage;

namespace {

auto log() { return logging::get("agent::runner::llm_turn"); }

constexpr std::string_view kContextMarkers[] = {"range of input length", "context length",
                                                "maximum context", "prompt is too long",
                                                "token limit"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool mentions_context_overflow(std::string_view error) {
  const auto lower = ascii_lower(error);
  return std::ranges::any_of(
      kContextMarkers, [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

bool blank(std::string_view s) { return trim_space(s).empty(); }

void add_usage(types::AgentContext& ctx, const llm::types::TokenUsage& usage) {
  std::uint64_t total = 0;
  if (const auto* v = ctx.meta("_tokens_used")) {
    if (v->is_uint64()) total = v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) total = static_cast<std::uint64_t>(v->get_int64());
  }
  total += static_cast<std::uint64_t>(usage.input_tokens) + usage.output_tokens;
  ctx.metadata["_tokens_used"] = total;
}

}  // namespace

void emit_failure(const RunEvents& events, const std::string& text) {
  events.publish(AgentMessage{message::Error{text, false}});
  events.publish(AgentMessage{message::StatusChange{"failed"}});
}

std::string humanize_llm_error(std::string_view s) {
  if (s.find("No model instance configured") != std::string_view::npos) {
    return "尚未配置模型。请前往 设置 → 模型 添加并启用一个模型实例。";
  }
  if (s.find("model instance(s) currently unavailable") != std::string_view::npos ||
      s.find("All models unavailable") != std::string_view::npos) {
    return "所有模型实例当前不可用（限流 / 出错 / 已禁用）。请检查 设置 → 模型 "
           "的健康状态，或稍后重试。";
  }
  if (mentions_context_overflow(s)) {
    return "上下文超长，模型拒绝了本次请求。\n"
           "原因：发给模型的内容 = 系统提示 + 会话历史 + "
           "本次任务累积的全部工具结果，总量超过了当前模型的上下文窗口。一次任务里读取大量数据（多"
           "个文件内容、"
           "ERPNext 表结构、技能文档等）时最容易发生。\n"
           "应对：\n"
           "① 点「重试」— "
           "会以精简历史重新开始（此前的工具结果不再重复计入），多数情况可直接恢复；\n"
           "② 把任务拆小、分批进行（例如一次只导入 1-2 个文件）；\n"
           "③ 若仍超限：新开会话，或在 设置 → 模型 换用上下文窗口更大的模型。";
  }
  return fmt::format("模型调用失败: {}", s);
}

boost::asio::awaitable<std::expected<TurnAnswer, std::string>> execute_llm_turn(
    TurnModel& model, const std::vector<Message>& messages, const std::string& role,
    const InferenceConfig& config, types::AgentContext& ctx,
    const runtime::CancellationToken& cancel, const RunEvents& events) {
  std::optional<TurnAnswer> kept;
  bool cancelled = false;
  for (std::uint32_t attempt = 0; attempt < 2 && !cancelled; ++attempt) {
    if (attempt != 0) {
      log()->warn("retrying LLM stream after previous error (silent) attempt={}", attempt);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(kStreamRetryDelay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto opened = co_await model.stream(role, messages, config);
    if (!opened) {
      log()->warn("stream init failed error={} attempt={}", opened.error().what(), attempt);
      continue;
    }
    std::unique_ptr<ChunkStream> stream = std::move(*opened);
    TurnAnswer buf;
    std::uint32_t deltas = 0;
    bool had_error = false;
    for (;;) {
      if (cancel.is_cancelled()) {
        cancelled = true;
        break;
      }
      auto next = stream->next();
      auto item = co_await runtime::first_of(std::move(next), cancel.cancelled());
      if (!item || cancel.is_cancelled()) {
        cancelled = true;
        break;
      }
      if (!*item) break;  // end of the answer
      auto& entry = **item;
      if (!entry) {
        log()->warn("stream error error={} attempt={}", entry.error().what(), attempt);
        had_error = true;
        break;
      }
      auto& chunk = *entry;
      if (!chunk.delta.empty()) {
        buf.content += chunk.delta;
        events.publish(AgentMessage{message::ContentDelta{chunk.delta}});
        ++deltas;
      }
      if (!chunk.reasoning_delta.empty()) {
        buf.reasoning += chunk.reasoning_delta;
        events.publish(AgentMessage{message::ReasoningDelta{chunk.reasoning_delta}});
      }
      for (auto& call : chunk.tool_calls) buf.tool_calls.push_back(std::move(call));
      if (chunk.usage) add_usage(ctx, *chunk.usage);
    }
    stream.reset();
    if (cancelled) break;
    log()->debug(
        "stream attempt completed attempt={} delta_count={} content_len={} reasoning_len={} "
        "native_tc={} stream_had_error={}",
        attempt, deltas, buf.content.size(), buf.reasoning.size(), buf.tool_calls.size(),
        had_error);
    if (had_error && attempt == 0) continue;
    kept = std::move(buf);
    break;
  }

  if (cancelled) {
    events.publish(AgentMessage{message::StatusChange{"cancelled"}});
    co_return std::unexpected(std::string("cancelled"));
  }
  if (kept && (!blank(kept->content) || !kept->tool_calls.empty())) co_return std::move(*kept);

  log()->warn("stream produced nothing — falling back to one-shot call (silent)");
  auto call = model.send(role, messages, config);
  auto outcome = co_await runtime::with_timeout(kOneShotTimeout, std::move(call));
  if (!outcome) {
    std::string text = "模型调用超时（60秒），请稍后重试";
    emit_failure(events, text);
    co_return std::unexpected(std::move(text));
  }
  if (!*outcome) {
    const std::string display = outcome->error().what();
    std::string text = humanize_llm_error(display);
    if (mentions_context_overflow(display)) {
      const auto estimate = memory::estimate_messages_tokens(messages) / 1000;
      const auto window = model.context_window_for_role(role);
      const std::string window_text =
          window && *window != 0 ? fmt::format("约 {}K token", *window / 1000) : "未知";
      text += fmt::format("\n（本次请求估算约 {}K token，当前模型窗口{}）", estimate, window_text);
    }
    emit_failure(events, text);
    co_return std::unexpected(std::move(text));
  }
  auto& r = **outcome;
  if (!r.content.empty()) events.publish(AgentMessage{message::ContentDelta{r.content}});
  co_return TurnAnswer{std::move(r.content), std::move(r.tool_calls),
                       r.reasoning_content.value_or(std::string())};
}

}  // namespace nolva::agent::runner
