#include "agent/run/stored_compaction.hpp"

#include <fmt/format.h>

#include "agent/definitions/conversation_kind.hpp"
#include "agent/run/strand.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/ticker.hpp"
#include "util/text.hpp"

namespace nolva::agent::compaction {

using namespace llm::types;
namespace ck = conversation_kind;

namespace {

auto log() { return logging::get("agent::compaction"); }

constexpr std::string_view kInstruction =
    "请用中文为下面的对话生成一段紧凑摘要(200-500 字),覆盖关键信息、决定、未决问题。"
    "仅输出摘要正文,不要前缀也不要 markdown 代码块。";

}  // namespace

std::string transcript_of(const CompactionPlan& plan) {
  std::string out;
  for (const auto& row : plan.messages) {
    out += fmt::format("[{}] {}\n", row.role.value_or("?"), row.content.value_or(""));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> LlmSummarizer::summarize(
    const CompactionPlan& plan) {
  std::vector<Message> request{Message::system(std::string(kInstruction)),
                               Message::user(transcript_of(plan))};
  InferenceConfig config;
  config.temperature = 0.3f;
  config.max_tokens = 1024;
  config.disable_thinking = true;
  auto reply = co_await model_->send("Chat", request, config);
  if (!reply)
    co_return std::unexpected(fmt::format("LLM summarize failed: {}", reply.error().what()));
  co_return std::move(reply->content);
}

std::expected<std::optional<CompactionPlan>, std::string> prepare_compaction(
    const db::DbPool& pool, const db::conversations::ConversationRecord& conv) {
  auto config = ck::EffectiveConversationConfig::from_json(conv.config_json);
  if (!config) {
    log()->debug(
        "config_json 无法解析为 EffectiveConversationConfig;跳过该会话的压缩 conversation_id={} "
        "error={}",
        conv.conversation_id, config.error());
    return std::nullopt;
  }
  const auto& c = config->compaction;
  if (c.strategy == ck::CompactionStrategy::None) return std::nullopt;
  std::int64_t m = 0, k = 0;
  try {
    m = db::conversations::count_uncompacted_messages(pool, conv.conversation_id,
                                                      conv.last_compacted_seq);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("count_uncompacted_messages: {}", e.what()));
  }
  try {
    k = db::conversations::sum_uncompacted_tokens(pool, conv.conversation_id,
                                                  conv.last_compacted_seq);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("sum_uncompacted_tokens: {}", e.what()));
  }
  const bool triggered = (c.trigger.turn_threshold && m >= *c.trigger.turn_threshold) ||
                         (c.trigger.token_threshold && k >= *c.trigger.token_threshold);
  if (!triggered) return std::nullopt;
  const std::int64_t from = conv.last_compacted_seq + 1;
  std::int64_t to = conv.last_seq - static_cast<std::int64_t>(c.keep_last_n);
  if (to < from || to - from + 1 < kMinRange) return std::nullopt;
  if (to - from + 1 > kMaxRange) to = conv.last_compacted_seq + kMaxRange;
  std::vector<db::conversations::MessageRecord> rows;
  try {
    rows = db::conversations::load_messages_in_range(pool, conv.conversation_id, from, to);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("load_messages_in_range: {}", e.what()));
  }
  if (rows.empty()) return std::nullopt;
  return CompactionPlan{conv.conversation_id, std::move(rows), from, to};
}

std::expected<std::int64_t, std::string> finalize_compaction(const db::DbPool& pool,
                                                             const CompactionPlan& plan,
                                                             const std::string& summary) {
  try {
    return db::conversations::write_compaction_result(pool, plan.conversation_id, plan.from_seq,
                                                      plan.to_seq, summary);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("write_compaction_result: {}", e.what()));
  }
}

CompactionService CompactionService::new_with_llm(db::DbPool pool,
                                                  std::shared_ptr<runner::TurnModel> model) {
  return CompactionService(std::move(pool), std::make_shared<LlmSummarizer>(std::move(model)));
}

boost::asio::awaitable<std::expected<void, std::string>> CompactionService::compact_one(
    const CompactionPlan& plan) {
  auto summary = co_await summarizer_->summarize(plan);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  auto seq = co_await runtime::blocking([&] { return finalize_compaction(pool_, plan, *summary); });
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  log()->info(
      "compaction completed conv_id={} from_seq={} to_seq={} range={} summary_seq={} "
      "summary_len={}",
      plan.conversation_id, plan.from_seq, plan.to_seq, plan.to_seq - plan.from_seq + 1, *seq,
      util::char_count(*summary));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::size_t> CompactionService::tick() {
  std::vector<db::conversations::ConversationRecord> conversations;
  try {
    conversations = co_await runtime::blocking([&] {
      return db::conversations::list_active_for_compaction(pool_, kConversationsPerPass);
    });
  } catch (const std::exception& e) {
    log()->warn("list_active_for_compaction failed error={}", e.what());
    co_return 0;
  }
  std::size_t compacted = 0;
  for (const auto& conv : conversations) {
    auto plan = co_await runtime::blocking([&] { return prepare_compaction(pool_, conv); });
    if (!plan) {
      log()->warn("compaction failed conv_id={} error={}", conv.conversation_id, plan.error());
      continue;
    }
    if (!*plan) continue;
    auto done = co_await compact_one(**plan);
    if (done) {
      ++compacted;
    } else {
      log()->warn("compaction failed conv_id={} error={}", conv.conversation_id, done.error());
    }
  }
  co_return compacted;
}

boost::asio::awaitable<void> CompactionService::run_periodic(runtime::CancellationToken token) {
  auto loop = periodic_loop(std::move(token));
  auto op = runner::on_own_strand(std::move(loop));
  co_await std::move(op);
}

boost::asio::awaitable<void> CompactionService::periodic_loop(runtime::CancellationToken token) {
  runtime::IntervalTicker ticker(kPassInterval);
  co_await ticker.tick();  // the first tick is immediate; the first pass waits a period
  for (;;) {
    auto next = ticker.tick();
    auto ticked = co_await runtime::run_until_cancelled(token, std::move(next));
    if (!ticked) {
      log()->info("compaction service cancelled");
      co_return;
    }
    const std::size_t n = co_await tick();
    if (n > 0) log()->info("compaction tick processed compacted={}", n);
  }
}

}  // namespace nolva::agent::compaction
