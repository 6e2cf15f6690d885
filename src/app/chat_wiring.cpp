#include "app/chat_wiring.hpp"

#include "agent/definitions/conversation_kind_registry.hpp"
#include "agent/definitions/registry.hpp"
#include "agent/hooks/registry.hpp"
#include "agent/hooks/tool_approval.hpp"
#include "agent/run/service_model.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "agent/tools/meta/approval_ops.hpp"
#include "agent/tools/meta/conversation_kind_ops.hpp"
#include "agent/tools/meta/feedback_ops.hpp"
#include "agent/tools/meta/skill_ops.hpp"
#include "api/approvals/hub.hpp"

namespace nolva::app {

namespace {

constexpr std::size_t kCachedConversations = 64;
constexpr std::size_t kCachedWindow = 50;

// The tools every account offers; the approval tool is bound to the account's tables.
std::shared_ptr<const agent::tools::ToolRegistry> account_tools(
    agent::tools::approval::ApprovalServices approvals,
    std::shared_ptr<api::approvals::WsApprovalHub> hub) {
  namespace meta = agent::tools::meta;
  auto tools = std::make_shared<agent::tools::ToolRegistry>();
  tools->register_tool(std::make_shared<meta::SkillOps>());
  tools->register_tool(
      std::make_shared<meta::FeedbackOpsTool>(std::make_shared<meta::PlatformFeedbackSubmitter>()));
  tools->register_tool(std::make_shared<meta::ConversationKindOps>(
      agent::conversation_kind::registry::ConversationKindRegistry::load({})));
  tools->register_tool(std::make_shared<meta::ApprovalOps>(std::move(approvals), std::move(hub)));
  return tools;
}

// Every tool call of a chat run passes the approval hook.
std::shared_ptr<const agent::hooks::HookRegistry> chat_hooks() {
  auto hooks = std::make_shared<agent::hooks::HookRegistry>();
  hooks->register_pre_tool(std::make_shared<agent::hooks::ToolApprovalHook>());
  return hooks;
}

}  // namespace

ChatAccounts::ChatAccounts(std::shared_ptr<state::SessionSlot> session,
                           std::shared_ptr<ws::WsManager> hub,
                           std::shared_ptr<llm::service::LlmService> llm)
    : session_(std::move(session)),
      hub_(std::move(hub)),
      llm_(std::move(llm)),
      hooks_(chat_hooks()) {}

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
    auto waiters = std::make_shared<agent::tools::approval::ApprovalWaiters>();
    auto approvals = std::make_shared<api::approvals::WsApprovalHub>(hub_);
    account.tools = account_tools({mounted->dbs.business, waiters, account.active}, approvals);
    account.hooks = hooks_;
    auto services = std::make_shared<agent::hooks::HookServices>();
    services->llm = llm_;
    services->business_pool = mounted->dbs.business;
    services->hub = approvals;
    services->approval_waiters = waiters;
    services->data_dir = mounted->data_dir;
    account.hook_services = std::move(services);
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
