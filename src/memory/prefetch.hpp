#pragma once

// The retrieval pipeline of a top-level run: intent rewrite, the four sources, then
// distillation, rendered into one block for the system prompt's "## 相关记忆". It runs at
// turn zero (messages that need no retrieval — greetings, thanks, short acknowledgements —
// make no model call at all) and again after a detected change of topic.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hooks/types.hpp"
#include "agent/run/model.hpp"
#include "db/memories.hpp"
#include "memory/recall.hpp"
#include "memory/retrieval/distill.hpp"
#include "memory/retrieval/orchestrator.hpp"

namespace nolva::memory::prefetch {

inline constexpr std::size_t kTurnZeroMaterials = 18;
inline constexpr std::size_t kDriftMaterials = 12;
inline constexpr std::size_t kHistoryWindow = 8;

bool is_idle_message(std::string_view text);

struct PipelineInputs {
  std::string identity_id;
  std::string question;
  std::vector<llm::types::Message> history;  // the last 8 non-system messages, oldest first
  std::shared_ptr<db::memories::MemoryStore> store;
  std::shared_ptr<agent::runner::TurnModel> model;
  recall::SurfacedIds surfaced;
  std::string label;  // "turn-0 prefetch" or "drift retrieval"
  std::shared_ptr<retrieval::KnowledgeSource> knowledge;
  std::size_t max_materials = kTurnZeroMaterials;
};

// Never fails; an empty result when there is nothing to show. The result's `prerendered`
// holds the block and `surfaced_ids` the memory ids of every distilled memory material.
boost::asio::awaitable<recall::RecallResult> run_full_pipeline(PipelineInputs in);

// Empty when nothing is kept.
std::string render_distilled(const std::vector<retrieval::distill::DistilledMaterial>& items);

// The last `kHistoryWindow` messages that are not system messages, oldest first.
std::vector<llm::types::Message> recent_history(const std::vector<llm::types::Message>& messages);

// Turn zero: nothing for an empty or idle question; otherwise the pipeline's block.
boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> turn_zero_recall(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string question, std::vector<llm::types::Message> history,
    std::vector<std::string> surfaced,
    std::shared_ptr<retrieval::KnowledgeSource> knowledge = nullptr);

// Later turns: the topic-drift check over the run's messages and, on a new topic, the
// pipeline for it with at most 12 materials.
boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> run_drift_retrieval(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::vector<llm::types::Message> messages, std::vector<std::string> surfaced,
    std::shared_ptr<retrieval::KnowledgeSource> knowledge = nullptr);

}  // namespace nolva::memory::prefetch
