#include "app/chat_wiring.hpp"

#include "agent/definitions/registry.hpp"
#include "agent/run/service_model.hpp"
#include "agent/tools/meta/skill_ops.hpp"

namespace nolva::app {

namespace {

constexpr std::size_t kCachedConversations = 64;
constexpr std::size_t kCachedWindow = 50;

// The tools of the main agent that need no account service.
std::shared_ptr<const agent::tools::ToolRegistry> account_free_tools() {
  auto tools = std::make_shared<agent::tools::ToolRegistry>();
  tools->register_tool(std::make_shared<agent::tools::meta::SkillOps>());
  return tools;
}

}  // namespace

ChatAccounts::ChatAccounts(std::shared_ptr<state::SessionSlot> session)
    : session_(std::move(session)), tools_(account_free_tools()) {}

std::optional<api::chat::ChatAccount> ChatAccounts::current() {
  auto mounted = session_->load();
  if (!mounted) return std::nullopt;
  std::lock_guard lock(mu_);
  if (owner_.lock() != mounted || !current_) {
    owner_ = mounted;
    api::chat::ChatAccount account{mounted->dbs.business, mounted->data_dir};
    account.cache = std::make_shared<agent::conversation_cache::ConversationMessageCache>(
        agent::conversation_cache::ConversationMessageCache::with_capacity(kCachedConversations,
                                                                           kCachedWindow));
    account.active = std::make_shared<agent::cancel::ActiveCancelTokens>();
    account.tools = tools_;
    // The vault lives in the account folder; files are stored and registered there and
    // indexed once the knowledge base's indexer is plugged in.
    account.kb = api::chat::KnowledgeBase{std::filesystem::path(mounted->data_dir) / "rag_vault",
                                          "default", mounted->dbs.rag, nullptr};
    current_ = std::move(account);
  }
  return current_;
}

std::shared_ptr<api::chat::ChatService> make_chat_service(const state::AppState& app,
                                                          std::shared_ptr<ChatAccounts> accounts,
                                                          std::function<api::AuthView()> auth) {
  api::chat::ChatDeps deps;
  deps.config = app.config;
  deps.hub = app.ws_manager;
  deps.auth = std::move(auth);
  deps.account = [accounts] { return accounts->current(); };
  deps.model = std::make_shared<agent::runner::ServiceModel>(app.llm_service);
  deps.platform = [cell = app.platform_client]() -> agent::types::PlatformHandle {
    if (!cell) return nullptr;
    return std::make_shared<platform::http::PlatformHttpClient>(cell->copy());
  };
  deps.definitions = agent::definition::registry::AgentDefinitionRegistry::load({});
  deps.snapshots = std::make_shared<api::chat::SnapshotMap>();
  return std::make_shared<api::chat::ChatService>(std::move(deps));
}

}  // namespace nolva::app
