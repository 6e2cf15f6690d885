#include "app/memory_wiring.hpp"

#include <boost/asio/post.hpp>

#include "agent/run/service_model.hpp"
#include "app/chat_wiring.hpp"
#include "llm/embedding/providers/local_pair.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "memory/backfill.hpp"
#include "memory/hooks/builtin.hpp"
#include "memory/hooks/user_defined.hpp"
#include "memory/prefetch.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace nolva::app {

namespace {

auto log() { return logging::get("app::memory"); }

constexpr auto kStopBound = std::chrono::seconds(15);

// The chat-time local embedding provider of the process, or null (memories then go
// without embeddings and recall without the vector pre-filter).
std::shared_ptr<llm::EmbeddingProvider> local_memory_embeddings() {
  const auto& local = llm::embedding::providers::process_local_providers();
  static std::once_flag logged;
  std::call_once(logged, [&] {
    if (!local.chat) log()->info("local embeddings off: {}", local.unavailable_reason);
  });
  return local.chat;
}

// After a change of embedding provider the memories embedded by another one are marked
// for re-embedding; then the catch-up embeds whatever still lacks a vector.
boost::asio::awaitable<void> check_and_backfill(std::shared_ptr<db::memories::MemoryStore> store,
                                                runtime::CancellationToken token) {
  const std::string provider_id = store->embedding_provider()->config().id;
  try {
    auto mark = runtime::blocking(
        [store, provider_id] { return store->mark_stale_on_provider_change(provider_id); });
    const auto marked = co_await std::move(mark);
    if (marked > 0) {
      log()->info(
          "Memory embedding provider changed — flagged rows for re-embedding marked_stale={} "
          "provider_id={}",
          marked, provider_id);
    }
  } catch (const std::exception& e) {
    log()->warn("mark_stale_on_provider_change failed error={}", e.what());
  }
  if (token.is_cancelled()) co_return;
  auto catch_up = memory::backfill::run(std::move(store), std::move(token));
  co_await std::move(catch_up);
}

// The running memory service of `services`, or null.
std::shared_ptr<MemoryAccountService> running(const std::weak_ptr<account::AccountServices>& w) {
  auto services = w.lock();
  return services ? services->find<MemoryAccountService>() : nullptr;
}

// `memory_ops` as the chat runs see it: the account's tool while its memory service runs.
class MemoryToolFace final : public agent::tools::Tool {
 public:
  explicit MemoryToolFace(std::weak_ptr<account::AccountServices> services)
      : services_(std::move(services)), shape_(nullptr, nullptr) {}
  std::string name() const override { return shape_.name(); }
  std::string display_name() const override { return shape_.display_name(); }
  std::string description() const override { return shape_.description(); }
  agent::tools::ToolPermission permission() const override { return shape_.permission(); }
  boost::json::value parameters_schema() const override { return shape_.parameters_schema(); }
  boost::asio::awaitable<agent::tools::ToolResult> execute(
      boost::json::value args, const agent::tools::AgentContext& ctx) override {
    const auto service = running(services_);
    if (!service) co_return agent::tools::ToolResult::error("memory is not available");
    auto tool = service->tool();
    co_return co_await tool->execute(std::move(args), ctx);
  }

 private:
  std::weak_ptr<account::AccountServices> services_;
  const memory::tools::MemoryOps shape_;  // for the name, texts and schema only
};

class ExtractHookFace final : public agent::hooks::PostTurnHookCompat {
 public:
  explicit ExtractHookFace(std::weak_ptr<account::AccountServices> services)
      : services_(std::move(services)) {}
  std::string name() const override { return "extract_memories"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override {
    const auto service = running(services_);
    auto hook = service ? service->hook() : nullptr;
    if (!hook) co_return std::nullopt;
    co_return co_await hook->execute(ctx);
  }

 private:
  std::weak_ptr<account::AccountServices> services_;
};

// Asks the account's consolidation scheduler for a dream of the turn's identity.
class DreamCheckFace final : public agent::hooks::PostTurnHookCompat {
 public:
  explicit DreamCheckFace(std::weak_ptr<account::AccountServices> services)
      : services_(std::move(services)) {}
  std::string name() const override { return "auto_dream_check"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override {
    const auto service = running(services_);
    if (auto dream = service ? service->dream_scheduler() : nullptr) dream->notify(ctx.identity_id);
    co_return std::nullopt;
  }

 private:
  std::weak_ptr<account::AccountServices> services_;
};

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> recall_through(
    std::weak_ptr<account::AccountServices> services, std::string identity_id,
    std::string question, std::vector<llm::types::Message> history,
    std::vector<std::string> surfaced) {
  const auto service = running(services);
  if (!service) co_return std::nullopt;
  auto work = memory::prefetch::turn_zero_recall(service->store(), service->model(),
                                                 std::move(identity_id), std::move(question),
                                                 std::move(history), std::move(surfaced),
                                                 service->knowledge_source());
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> drift_through(
    std::weak_ptr<account::AccountServices> services, std::string identity_id,
    std::vector<llm::types::Message> messages, std::vector<std::string> surfaced) {
  const auto service = running(services);
  if (!service) co_return std::nullopt;
  auto work = memory::prefetch::run_drift_retrieval(service->store(), service->model(),
                                                    std::move(identity_id), std::move(messages),
                                                    std::move(surfaced),
                                                    service->knowledge_source());
  co_return co_await std::move(work);
}

}  // namespace

MemoryAccountService::MemoryAccountService(const state::MountedAccount& mounted,
                                           std::shared_ptr<llm::service::LlmService> llm,
                                           std::shared_ptr<llm::EmbeddingProvider> embeddings)
    : account_id_(mounted.account_id),
      store_(std::make_shared<db::memories::MemoryStore>(mounted.dbs.business)) {
  if (embeddings) store_->set_embedding_provider(std::move(embeddings));
  llm::service::CallerContext caller;
  caller.caller_kind = "memory";
  caller.account_id = mounted.account_id;
  if (llm) model_ = std::make_shared<agent::runner::ServiceModel>(std::move(llm), caller);
  tool_ = std::make_shared<memory::tools::MemoryOps>(store_, model_);
  // The extraction fork sees a registry holding the memory tool alone.
  auto fork_tools = std::make_shared<agent::tools::ToolRegistry>();
  fork_tools->register_tool(tool_);
  extraction_ = std::make_shared<memory::extraction::ExtractMemoriesService>(
      memory::extraction::ExtractionDeps{model_, std::move(fork_tools), store_, nullptr});
  // Consolidation waits while a chat run of the account is in progress.
  std::weak_ptr<account::AccountServices> services = mounted.services;
  chat_probe_ = [services] {
    auto all = services.lock();
    auto chat = all ? all->find<ChatAccountService>() : nullptr;
    auto account = chat ? chat->account() : std::nullopt;
    return account && account->runs && account->runs->running() > 0;
  };
}

void MemoryAccountService::start(runtime::CancellationToken token) {
  // Embeddings of new and changed memories run on the blocking pool while the account runs.
  store_->set_background_executor([token](std::function<void()> work) {
    if (token.is_cancelled()) return;
    boost::asio::post(runtime::current_or_global().blocking_executor(),
                      [token, work = std::move(work)] {
                        if (!token.is_cancelled()) work();
                      });
  });
  std::lock_guard lock(mu_);
  token_ = token;
  hook_ = std::make_shared<memory::ExtractMemoriesHook>(extraction_, token, tasks_);
  dream_ = std::make_shared<memory::dream::AutoDreamScheduler>(
      std::make_shared<memory::dream::DreamExecutor>(store_, model_), token.child(), *tasks_,
      chat_probe_);
  if (store_->embedding_provider()) {
    auto store = store_;
    tasks_->spawn(runtime::current_or_global().executor(),
                  check_and_backfill(store, token.child()), "memory_backfill");
  }
}

boost::asio::awaitable<void> MemoryAccountService::stop() {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    token = std::move(token_);
    token_.reset();
    hook_.reset();
    dream_.reset();
  }
  if (token) token->cancel();
  auto idle = runtime::with_timeout(kStopBound, tasks_->idle());
  const bool ended = co_await std::move(idle);
  if (!ended) {
    log()->warn("memory work still running after the account stopped account_id={} running={}",
                account_id_, tasks_->running());
  }
}

std::shared_ptr<memory::dream::AutoDreamScheduler> MemoryAccountService::dream_scheduler() const {
  std::lock_guard lock(mu_);
  return dream_;
}

std::shared_ptr<memory::ExtractMemoriesHook> MemoryAccountService::hook() const {
  std::lock_guard lock(mu_);
  return hook_;
}

const llm::embedding::providers::LocalProviders& local_embedding_providers() {
  return llm::embedding::providers::process_local_providers();
}

boot::session::ServiceRegistrar memory_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    services.add(std::make_shared<MemoryAccountService>(mounted, app.llm_service,
                                                        local_memory_embeddings()));
  };
}

void offer_memory_to_chat(agent::tools::ToolRegistry& tools, agent::hooks::HookRegistry& hooks,
                          const state::MountedAccount& mounted) {
  std::weak_ptr<account::AccountServices> services = mounted.services;
  tools.register_tool(std::make_shared<MemoryToolFace>(services));
  hooks.register_per_turn(std::make_shared<agent::hooks::PostTurnAdapter>(
      std::make_unique<ExtractHookFace>(services)));
  hooks.register_per_turn(std::make_shared<agent::hooks::PostTurnAdapter>(
      std::make_unique<DreamCheckFace>(services)));
}

void add_turn_end_hooks(agent::hooks::HookRegistry& hooks, const state::MountedAccount& mounted,
                        std::shared_ptr<llm::service::LlmService> llm) {
  auto adapt = [](std::unique_ptr<agent::hooks::PostTurnHookCompat> hook) {
    return std::make_shared<agent::hooks::PostTurnAdapter>(std::move(hook));
  };
  hooks.register_per_turn(adapt(std::make_unique<memory::hooks::MetricsHook>()));
  hooks.register_per_turn(adapt(std::make_unique<memory::hooks::AutoCompactCheckHook>()));
  hooks.register_per_turn(adapt(std::make_unique<memory::hooks::PromptSuggestionHook>()));
  if (!llm) return;
  llm::service::CallerContext caller;
  caller.caller_kind = "hook";
  caller.account_id = mounted.account_id;
  auto model = std::make_shared<agent::runner::ServiceModel>(std::move(llm), caller);
  const auto dir = config::home_dir() / ".nolvaai" / "hooks";
  for (auto& hook : memory::hooks::load_user_hooks(dir, model)) {
    hooks.register_per_turn(adapt(std::move(hook)));
  }
}

void offer_memory_retrieval(agent::hooks::HookServices& hook_services,
                            const state::MountedAccount& mounted) {
  std::weak_ptr<account::AccountServices> services = mounted.services;
  hook_services.memory_recall = [services](std::string identity_id, std::string question,
                                           std::vector<llm::types::Message> history,
                                           std::vector<std::string> surfaced) {
    return recall_through(services, std::move(identity_id), std::move(question),
                          std::move(history), std::move(surfaced));
  };
  hook_services.memory_drift = [services](std::string identity_id,
                                          std::vector<llm::types::Message> messages,
                                          std::vector<std::string> surfaced) {
    return drift_through(services, std::move(identity_id), std::move(messages),
                         std::move(surfaced));
  };
}

void MemoryAccountService::set_knowledge_source(
    std::shared_ptr<memory::retrieval::KnowledgeSource> source) {
  std::lock_guard lock(mu_);
  knowledge_ = std::move(source);
}

std::shared_ptr<memory::retrieval::KnowledgeSource> MemoryAccountService::knowledge_source()
    const {
  std::lock_guard lock(mu_);
  return knowledge_;
}

}  // namespace nolva::app
