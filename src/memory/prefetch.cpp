#include "memory/prefetch.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "memory/recall.hpp"
#include "memory/retrieval/intent.hpp"
#include "memory/unicode.hpp"
#include "runtime/blocking.hpp"

namespace nolva::memory::prefetch {

namespace {

constexpr std::array<std::string_view, 20> kPunctuation = {
    "!", "?", ".", ",", ";", ":", "\uFF01", "\uFF1F", "\u3002", "\uFF0C",
    "\uFF1B", "\uFF1A", "~", "\uFF5E", "\u00B7", "\u2022", "\u2026", "\"", "'", "`"};

constexpr std::array<std::string_view, 65> kIdlePhrases = {
    "你好", "您好", "在吗", "在么", "在不", "在", "谢谢", "感谢", "多谢", "辛苦了", "辛苦",
    "再见", "拜拜", "回头见", "晚安", "早安", "嗯", "好", "好的", "对", "是", "是的", "行",
    "可以", "好啊", "好吧", "知道", "知道了", "明白", "明白了", "懂了", "什么", "啊", "哦",
    "哦哦", "嗯嗯", "哈", "哈哈", "hi", "hello", "hey", "yo", "sup", "thanks", "thank you",
    "thx", "thank u", "ty", "bye", "goodbye", "good night", "good morning", "ok", "okay", "k",
    "kk", "yes", "yep", "yeah", "yup", "no", "nope", "nah", "right", "sure"};

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

bool is_idle_message(std::string_view text) {
  std::string rest(unicode::trim(text));
  for (std::string_view p : kPunctuation) {
    for (auto at = rest.find(p); at != std::string::npos; at = rest.find(p, at)) rest.erase(at, p.size());
  }
  const std::string word = unicode::to_lower(unicode::trim(rest));
  if (word.empty()) return true;
  if (chars(word) <= 3 && word.find_first_of("0123456789") == std::string::npos) return true;
  for (std::string_view phrase : kIdlePhrases) {
    if (word == phrase) return true;
  }
  return false;
}

namespace {

auto log() { return logging::get("memory::prefetch"); }

// An identity without memories and without a knowledge base has nothing of its own to
// retrieve: its runs make no retrieval model calls at all.
boost::asio::awaitable<bool> worth_retrieving(const std::shared_ptr<db::memories::MemoryStore>& store,
                                              const std::string& identity_id, bool knowledge) {
  if (knowledge) co_return true;
  auto count = runtime::blocking([store, identity_id] { return store->count_by_identity(identity_id); });
  try {
    co_return co_await std::move(count) > 0;
  } catch (const std::exception& e) {
    log()->debug("memory count failed error={}", e.what());
  }
  co_return false;
}

std::optional<agent::hooks::RecalledMemories> to_recalled(recall::RecallResult result) {
  if (result.empty()) return std::nullopt;
  std::string block = result.format_for_prompt();
  if (block.empty()) return std::nullopt;
  return agent::hooks::RecalledMemories{std::move(block), std::move(result.surfaced_ids)};
}

}  // namespace

std::vector<llm::types::Message> recent_history(const std::vector<llm::types::Message>& messages) {
  std::vector<llm::types::Message> out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < kHistoryWindow; ++it) {
    if (it->role != llm::types::MessageRole::System) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string render_distilled(const std::vector<retrieval::distill::DistilledMaterial>& items) {
  using retrieval::distill::KeepDecision;
  bool any = false;
  std::string out =
      "以下是与当前对话相关的材料（来自 memory / skill / rag / graph）。请参考，但注意验证时效性。\n"
      "若需展开某条全文，可用其 id 调对应工具：memory_ops.get / skill_ops.show / "
      "knowledge_ops.read_by_id（rag: 与 graph: 两种 id 都吃）。\n\n";
  for (const auto& d : items) {
    if (d.keep == KeepDecision::Drop) continue;
    any = true;
    const std::string& text = d.keep == KeepDecision::Full ? d.material.body : d.summary;
    if (text.empty()) continue;
    std::string_view label = "memory";
    switch (d.material.source) {
      case retrieval::Source::Memory: label = "memory"; break;
      case retrieval::Source::Rag: label = "rag"; break;
      case retrieval::Source::Skill: label = "skill"; break;
      case retrieval::Source::Graph: label = "graph"; break;
    }
    out += fmt::format("### [{}/{}] {}  \u00B7  id={}\n{}\n\n", label,
                       d.keep == KeepDecision::Full ? "full" : "summary", d.material.title,
                       d.material.id, text);
  }
  if (!any) return {};
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

boost::asio::awaitable<recall::RecallResult> run_full_pipeline(PipelineInputs in) {
  auto rewrite = retrieval::intent::rewrite_intent(in.model, in.history, in.question);
  auto intent = co_await std::move(rewrite);
  if (intent.empty()) co_return recall::RecallResult{};
  const retrieval::RetrievalOrchestrator orchestrator(in.store, in.knowledge);
  auto retrieve = orchestrator.retrieve(std::move(intent), in.identity_id);
  auto found = co_await std::move(retrieve);
  std::erase_if(found.memory, [&](const retrieval::Material& m) {
    return m.id.starts_with("mem:") && in.surfaced.contains(m.id.substr(4));
  });
  if (found.empty()) co_return recall::RecallResult{};
  std::vector<retrieval::Material> candidates;
  for (const auto* m : found.flatten_with_quota(in.max_materials, 3, 2)) candidates.push_back(*m);
  if (candidates.empty()) co_return recall::RecallResult{};
  const std::size_t candidate_count = candidates.size();
  auto distil = retrieval::distill::distill(in.model, in.question, std::move(candidates));
  auto distilled = co_await std::move(distil);
  std::string text = render_distilled(distilled);
  if (text.empty()) co_return recall::RecallResult{};
  std::size_t kept = 0;
  recall::RecallResult result;
  for (const auto& d : distilled) {
    if (d.keep != retrieval::distill::KeepDecision::Drop) ++kept;
    if (d.material.source == retrieval::Source::Memory && d.material.id.starts_with("mem:")) {
      result.surfaced_ids.push_back(d.material.id.substr(4));
    }
  }
  log()->info("retrieval pipeline produced material label={} candidate_count={} kept={}", in.label,
              candidate_count, kept);
  result.prerendered = std::move(text);
  co_return result;
}

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> turn_zero_recall(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string question, std::vector<llm::types::Message> history,
    std::vector<std::string> surfaced, std::shared_ptr<retrieval::KnowledgeSource> knowledge) {
  if (!store || unicode::trim(question).empty() || is_idle_message(question)) co_return std::nullopt;
  auto worth = worth_retrieving(store, identity_id, knowledge != nullptr);
  if (!co_await std::move(worth)) co_return std::nullopt;
  PipelineInputs in{std::move(identity_id), std::move(question), recent_history(history),
                    std::move(store), std::move(model),
                    recall::SurfacedIds(surfaced.begin(), surfaced.end()), "turn-0 prefetch",
                    std::move(knowledge), kTurnZeroMaterials};
  auto pipeline = run_full_pipeline(std::move(in));
  co_return to_recalled(co_await std::move(pipeline));
}

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> run_drift_retrieval(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::vector<llm::types::Message> messages, std::vector<std::string> surfaced,
    std::shared_ptr<retrieval::KnowledgeSource> knowledge) {
  if (!store) co_return std::nullopt;
  auto worth = worth_retrieving(store, identity_id, knowledge != nullptr);
  if (!co_await std::move(worth)) co_return std::nullopt;
  auto check = recall::detect_topic_drift(model, messages);
  auto topic = co_await std::move(check);
  if (!topic) co_return std::nullopt;
  log()->info("drift retrieval: topic shift detected, running pipeline new_topic={}", *topic);
  PipelineInputs in{std::move(identity_id), std::move(*topic), recent_history(messages),
                    std::move(store), std::move(model),
                    recall::SurfacedIds(surfaced.begin(), surfaced.end()), "drift retrieval",
                    std::move(knowledge), kDriftMaterials};
  auto pipeline = run_full_pipeline(std::move(in));
  co_return to_recalled(co_await std::move(pipeline));
}

}  // namespace nolva::memory::prefetch
