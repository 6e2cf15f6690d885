#pragma once

// Plugs long-term memory into the running application: the "memory" service of every
// mounted account (its memory store with the embedding provider, the extraction service,
// the memory tool, and the background work of both, all tied to the account's token), and
// the two faces the chat runs reach it through — the `memory_ops` tool and the
// "extract_memories" per-turn hook — which forward to the account's running service.

#include <memory>

#include "account/services.hpp"
#include "agent/hooks/registry.hpp"
#include "agent/tools/registry.hpp"
#include "boot/session.hpp"
#include "db/memories.hpp"
#include "llm/embedding/providers/local_pair.hpp"
#include "memory/extract_hook.hpp"
#include "memory/extraction.hpp"
#include "memory/dream/scheduler.hpp"
#include "memory/memory_ops.hpp"
#include "memory/retrieval/orchestrator.hpp"
#include "runtime/task_group.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

class MemoryAccountService : public account::AccountService {
 public:
  MemoryAccountService(const state::MountedAccount& mounted,
                       std::shared_ptr<llm::service::LlmService> llm,
                       std::shared_ptr<llm::EmbeddingProvider> embeddings);
  std::string_view name() const override { return "memory"; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

  const std::shared_ptr<db::memories::MemoryStore>& store() const { return store_; }
  const std::shared_ptr<memory::tools::MemoryOps>& tool() const { return tool_; }
  // Null before start and after stop.
  std::shared_ptr<memory::ExtractMemoriesHook> hook() const;
  std::shared_ptr<memory::dream::AutoDreamScheduler> dream_scheduler() const;
  const std::shared_ptr<memory::extraction::ExtractMemoriesService>& extraction() const {
    return extraction_;
  }
  const std::shared_ptr<agent::runner::TurnModel>& model() const { return model_; }
  // The knowledge base's side of retrieval, attached once the knowledge base runs; null
  // until then (its sources answer nothing).
  void set_knowledge_source(std::shared_ptr<memory::retrieval::KnowledgeSource> source);
  std::shared_ptr<memory::retrieval::KnowledgeSource> knowledge_source() const;

 private:
  const std::string account_id_;
  std::shared_ptr<db::memories::MemoryStore> store_;
  std::shared_ptr<agent::runner::TurnModel> model_;
  std::shared_ptr<memory::tools::MemoryOps> tool_;
  std::shared_ptr<memory::extraction::ExtractMemoriesService> extraction_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
  mutable std::mutex mu_;
  std::optional<runtime::CancellationToken> token_;
  std::shared_ptr<memory::ExtractMemoriesHook> hook_;
  std::shared_ptr<memory::retrieval::KnowledgeSource> knowledge_;
  std::shared_ptr<memory::dream::AutoDreamScheduler> dream_;
  memory::dream::ChatProbe chat_probe_;
};

// The process's local embedding providers (chat and ingest, lazily loaded), for the
// knowledge base's model adapter; their members are null without a local model.
const llm::embedding::providers::LocalProviders& local_embedding_providers();

// Registers the memory service with every account the session builds.
boot::session::ServiceRegistrar memory_service_registrar();

// Offers the account's memory to its chat runs: `memory_ops` in `tools`, the extraction
// hook and the consolidation nudge ("auto_dream_check") in `hooks`, all answering through
// the account's running memory service.
void offer_memory_to_chat(agent::tools::ToolRegistry& tools, agent::hooks::HookRegistry& hooks,
                          const state::MountedAccount& mounted);

// Registers the turn-end hooks: the built-in ones (metrics, compaction check, follow-up
// suggestion) and the user's own (the "*.toml" files of ~/.nolvaai/hooks); a run's agent
// definition binds them by name. The judge calls are recorded for `mounted`.
void add_turn_end_hooks(agent::hooks::HookRegistry& hooks, const state::MountedAccount& mounted,
                        std::shared_ptr<llm::service::LlmService> llm);

// The retrieval of the chat runs (turn zero and after a change of topic), through the
// account's running memory service.
void offer_memory_retrieval(agent::hooks::HookServices& services,
                            const state::MountedAccount& mounted);

}  // namespace nolva::app
