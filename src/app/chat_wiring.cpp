#include "app/chat_wiring.hpp"

#include <filesystem>

#include "agent/definitions/conversation_kind_registry.hpp"
#include "agent/definitions/registry.hpp"
#include "agent/hooks/registry.hpp"
#include "app/inbox_wiring.hpp"
#include "app/dispatch_wiring.hpp"
#include "app/memory_wiring.hpp"
#include "app/schedule_wiring.hpp"
#include "agent/hooks/tool_approval.hpp"
#include "agent/run/service_model.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "agent/tools/file/file_ops.hpp"
#include "agent/tools/file/media_ops.hpp"
#include "agent/tools/meta/approval_ops.hpp"
#include "agent/tools/meta/conversation_kind_ops.hpp"
#include "agent/tools/meta/feedback_ops.hpp"
#include "agent/tools/meta/skill_ops.hpp"
#include "api/approvals/hub.hpp"
#include "api/files/local_paths.hpp"
#include "db/turn_drafts.hpp"
#include "llm/service.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"

namespace nolva::app {

namespace {

constexpr std::size_t kCachedConversations = 64;
constexpr std::size_t kCachedWindow = 50;

// One request to the account's vision model, filed under the account.
boost::asio::awaitable<std::expected<llm::types::LlmResponse, std::string>> ask_vision(
    std::shared_ptr<llm::service::LlmService> llm, std::string account,
    std::vector<llm::types::Message> messages, llm::types::InferenceConfig config) {
  if (!llm) co_return std::unexpected(std::string("未配置模型服务"));
  llm::service::CallerContext caller;
  caller.caller_kind = "tool";
  caller.account_id = std::move(account);
  auto call = llm->send(llm::instance::ModelRole::Vision, messages, config, std::move(caller));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::string(reply.error().what()));
  co_return std::move(*reply);
}

// The tools every account offers; the approval tool is bound to the account's tables,
// the file tool imports only the account's files and those its user picked or registered.
std::shared_ptr<agent::tools::ToolRegistry> account_tools(
    const state::MountedAccount& mounted, std::shared_ptr<llm::service::LlmService> llm,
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
  tools->register_tool(std::make_shared<agent::tools::file::FileOps>(
      [account = mounted.account_id,
       dir = std::filesystem::path(mounted.data_dir)](const std::filesystem::path& source) {
        return api::files::may_take_in(account, dir, source);
      }));
  tools->register_tool(std::make_shared<agent::tools::file::MediaOps>(
      [llm, account = mounted.account_id](std::vector<llm::types::Message> messages,
                                          llm::types::InferenceConfig config) {
        return ask_vision(llm, account, std::move(messages), std::move(config));
      }));
  offer_inbox_to_chat(*tools, mounted);
  tools->register_tool(self_schedule_tool(mounted));
  return tools;
}

// Every tool call of a chat run passes the approval hook.
std::shared_ptr<agent::hooks::HookRegistry> chat_hooks() {
  auto hooks = std::make_shared<agent::hooks::HookRegistry>();
  hooks->register_pre_tool(std::make_shared<agent::hooks::ToolApprovalHook>());
  return hooks;
}

}  // namespace

namespace {
constexpr auto kRunsStopBound = std::chrono::seconds(10);
}  // namespace

ChatAccountService::ChatAccountService(const state::MountedAccount& mounted,
                                       std::shared_ptr<ws::WsManager> hub,
                                       std::shared_ptr<llm::service::LlmService> llm) {
  api::chat::ChatAccount account{mounted.dbs.business, mounted.data_dir};
  account.account_id = mounted.account_id;
  account.cache = std::make_shared<agent::conversation_cache::ConversationMessageCache>(
      agent::conversation_cache::ConversationMessageCache::with_capacity(kCachedConversations,
                                                                         kCachedWindow));
  account.active = std::make_shared<agent::cancel::ActiveCancelTokens>();
  account.runs = std::make_shared<runtime::TaskGroup>();
  auto waiters = std::make_shared<agent::tools::approval::ApprovalWaiters>();
  auto approvals = std::make_shared<api::approvals::WsApprovalHub>(hub);
  auto tools =
      account_tools(mounted, llm, {mounted.dbs.business, waiters, account.active}, approvals);
  auto hooks = chat_hooks();
  offer_memory_to_chat(*tools, *hooks, mounted);
  offer_dispatch_tools(*tools, mounted);
  account.cancel_dispatches = chat_dispatch_canceller(mounted);
  add_turn_end_hooks(*hooks, mounted, llm);
  account.tools = std::move(tools);
  account.hooks = std::move(hooks);
  auto services = std::make_shared<agent::hooks::HookServices>();
  services->llm = std::move(llm);
  services->business_pool = mounted.dbs.business;
  services->hub = approvals;
  services->approval_waiters = waiters;
  services->data_dir = mounted.data_dir;
  offer_memory_retrieval(*services, mounted);
  services->feedback = std::make_shared<agent::hooks::HookFeedbackBox>();
  account.hook_services = std::move(services);
  // The vault lives in the account folder; files are stored and registered there and
  // indexed once the knowledge base's indexer is plugged in.
  account.kb = api::chat::KnowledgeBase{std::filesystem::path(mounted.data_dir) / "rag_vault",
                                        "default", mounted.dbs.rag, nullptr};
  account_ = std::move(account);
}

void ChatAccountService::start(runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  if (!account_) return;
  account_->token = std::move(token);
  // Turns that were streaming when the process last ended are closed with the text the
  // user saw, marked interrupted. Services start off the io threads, so this blocking
  // step is allowed here.
  try {
    db::turn_drafts::recover(account_->business);
  } catch (const std::exception& e) {
    logging::get("app::chat")->error("interrupted turns not recovered error={}", e.what());
  }
}

boost::asio::awaitable<void> ChatAccountService::stop() {
  std::optional<api::chat::ChatAccount> account;
  {
    std::lock_guard lock(mu_);
    account = std::move(account_);
    account_.reset();
  }
  if (!account) co_return;
  // No new turn starts on a cancelled token; the running ones run on its children, so
  // they are tripped with it, and are awaited.
  account->token.cancel();
  auto idle = runtime::with_timeout(kRunsStopBound, account->runs->idle());
  const bool ended = co_await std::move(idle);
  if (!ended) {
    logging::get("app::chat")
        ->warn("chat turns still running after the account stopped account_id={} running={}",
               account->account_id, account->runs->running());
  }
}

std::optional<api::chat::ChatAccount> ChatAccountService::account() const {
  std::lock_guard lock(mu_);
  return account_;
}

boot::session::ServiceRegistrar chat_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    services.add(std::make_shared<ChatAccountService>(mounted, app.ws_manager, app.llm_service));
  };
}

std::optional<api::chat::ChatAccount> current_chat_account(const state::SessionSlot& session) {
  const auto mounted = session.load();
  if (!mounted || !mounted->services) return std::nullopt;
  const auto chat = mounted->services->find<ChatAccountService>();
  if (!chat) return std::nullopt;
  return chat->account();
}

// The user's agent definition directories from the configuration, each made when missing
// (a failure is logged and the directory is still passed on, in order).
namespace {
std::vector<std::filesystem::path> agent_definition_dirs(const config::SharedConfig& config) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& d : config.snapshot().agents.user_dirs) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) {
      logging::get("app")->warn("Failed to create agent definition dir dir={} error={}", d,
                                ec.message());
    }
    dirs.emplace_back(d);
  }
  return dirs;
}
}  // namespace

std::shared_ptr<api::chat::ChatService> make_chat_service(const state::AppState& app,
                                                          std::function<api::AuthView()> auth) {
  api::chat::ChatDeps deps;
  deps.config = app.config;
  deps.hub = app.ws_manager;
  deps.auth = std::move(auth);
  deps.account = [session = app.session] { return current_chat_account(*session); };
  deps.model = std::make_shared<agent::runner::ServiceModel>(app.llm_service);
  deps.platform = [cell = app.platform_client]() -> agent::types::PlatformHandle {
    if (!cell) return nullptr;
    return std::make_shared<platform::http::PlatformHttpClient>(cell->copy());
  };
  deps.definitions =
      agent::definition::registry::AgentDefinitionRegistry::load(agent_definition_dirs(*app.config));
  deps.snapshots = std::make_shared<api::chat::SnapshotMap>();
  deps.router = app.llm_router;
  return std::make_shared<api::chat::ChatService>(std::move(deps));
}

}  // namespace nolva::app
