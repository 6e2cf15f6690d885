#pragma once

// The chat turn driver: a user message (from "chat.send", a scheduled trigger or an
// approval resumption) becomes one run of the main agent. The driver checks the caller
// and the attachments, finds or creates the conversation inside a project, stores the
// user message, registers the turn as running and starts the bridge and run tasks
// (turn.hpp). It returns as soon as the run is started and never waits for the model.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cancel.hpp"
#include "agent/run/runner_types.hpp"
#include "api/chat/attachments.hpp"
#include "api/chat/turn.hpp"
#include "api/chat/vault_intake.hpp"
#include "api/state.hpp"
#include "config/shared_config.hpp"
#include "llm/router.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task_group.hpp"

namespace nolva::api::chat {

inline constexpr std::string_view kMainAgentDefinition = "main_user";
inline constexpr std::string_view kDefaultConversationKind = "ai_chat";

// Withdraws the queued dispatched work of a conversation: the number of dispatches
// cancelled, or the failure text. Blocking.
using DispatchCanceller =
    std::function<std::expected<std::size_t, std::string>(const std::string& conversation_id)>;

// The mounted account's services a chat turn uses. Copies share everything.
struct ChatAccount {
  db::DbPool business;
  std::string data_dir;
  // The account the turns work for: their model calls are filed under it.
  std::string account_id;
  // Cancelled when the account stops: no turn starts after that.
  runtime::CancellationToken token;
  // The account's running turns (run and event bridge); empty: detached tasks.
  std::shared_ptr<runtime::TaskGroup> runs;
  std::shared_ptr<ConversationMessageCache> cache;
  std::shared_ptr<agent::cancel::ActiveCancelTokens> active;
  std::shared_ptr<const agent::tools::ToolRegistry> tools;
  std::shared_ptr<const agent::hooks::HookRegistry> hooks;          // optional
  std::shared_ptr<const agent::hooks::HookServices> hook_services;  // optional
  std::optional<KnowledgeBase> kb;
  DispatchCanceller cancel_dispatches;  // empty: the account queues no dispatched work
};

// What the driver takes from the process. Copies share everything.
struct ChatDeps {
  std::shared_ptr<config::SharedConfig> config;
  std::shared_ptr<ws::WsManager> hub;
  std::function<AuthView()> auth;
  // The mounted account, or nullopt.
  std::function<std::optional<ChatAccount>()> account;
  std::shared_ptr<agent::runner::TurnModel> model;
  // The platform client as the run's tools see it (a copy carrying the session).
  std::function<agent::types::PlatformHandle()> platform;
  std::shared_ptr<const agent::definition::registry::AgentDefinitionRegistry> definitions;
  std::shared_ptr<SnapshotMap> snapshots;
  // The model router, to tell the user when a resting chat model may be tried again;
  // optional.
  std::shared_ptr<llm::router::ModelRouter> router;
  // Where the bridge and run tasks run; empty: the caller's executor.
  boost::asio::any_io_executor executor;
};

// The conversation id of the started turn, or why it could not start. With `retry`, a
// newest turn of the conversation that failed or was stopped is taken back first, so the
// question stands once.
boost::asio::awaitable<std::expected<std::string, AppError>> execute_chat(
    const ChatDeps& deps, std::optional<std::string> conversation_id, std::string message,
    std::optional<std::string> project_id, std::vector<AttachmentInput> attachments,
    bool retry = false);

// Trips the running turn of the conversation (of every conversation without an id)
// and withdraws the conversation's queued work; whether anything was cancelled. While
// no account is mounted nothing runs, so nothing is cancelled. Blocking when a
// dispatch canceller is set.
bool execute_cancel(const ChatDeps& deps, const std::optional<std::string>& conversation_id);

// The answers of the /ws chat actions and the cancel route.
class ChatService : public ChatActions {
 public:
  explicit ChatService(ChatDeps deps) : deps_(std::move(deps)) {}
  boost::asio::awaitable<std::expected<std::string, AppError>> execute_chat(
      ::nolva::ws::ChatSend request) override;
  boost::asio::awaitable<std::expected<bool, AppError>> execute_cancel(
      std::optional<std::string> conversation_id) override;
  const ChatDeps& deps() const { return deps_; }

 private:
  ChatDeps deps_;
};

}  // namespace nolva::api::chat
