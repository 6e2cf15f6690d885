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
#include "memory/extract_hook.hpp"
#include "memory/extraction.hpp"
#include "memory/memory_ops.hpp"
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
  const std::shared_ptr<memory::extraction::ExtractMemoriesService>& extraction() const {
    return extraction_;
  }
  const std::shared_ptr<agent::runner::TurnModel>& model() const { return model_; }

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
};

// Registers the memory service with every account the session builds.
boot::session::ServiceRegistrar memory_service_registrar();

// Offers the account's memory to its chat runs: `memory_ops` in `tools` and the
// extraction hook in `hooks`, both answering through the account's running memory service.
void offer_memory_to_chat(agent::tools::ToolRegistry& tools, agent::hooks::HookRegistry& hooks,
                          const state::MountedAccount& mounted);

// Registers the turn-end hooks: the built-in ones (metrics, compaction check, follow-up
// suggestion) and the user's own (the "*.toml" files of ~/.nolvaai/hooks); a run's agent
// definition binds them by name. The judge calls are recorded for `mounted`.
void add_turn_end_hooks(agent::hooks::HookRegistry& hooks, const state::MountedAccount& mounted,
                        std::shared_ptr<llm::service::LlmService> llm);

// The turn-zero recall of the chat runs, through the account's running memory service.
agent::hooks::MemoryRecall chat_memory_recall(const state::MountedAccount& mounted);

}  // namespace nolva::app
