#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cancel.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "config/shared_config.hpp"
#include "db/approvals.hpp"
#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "ws/manager.hpp"
#include "ws/message.hpp"

namespace nolva::llm::router {
class ModelRouter;
}
namespace nolva::auth {
class CredentialStore;
}
namespace nolva::inbox::service {
class InboxService;
}
namespace nolva::rag::jobs {
class IngestJobScheduler;
}

namespace nolva::dispatch {
class DispatchService;
}
namespace nolva::llm::service {
class LlmService;
}
namespace nolva::platform::http {
class PlatformHttpClient;
}
namespace nolva::business::nolvaai::auth {
class AccountManager;
}
namespace nolva::util {
template <class T>
class Guarded;
}
namespace nolva::agent::tools {
class ToolRegistry;
}
namespace nolva::schedule {
class SchedulerHandle;
}

namespace nolva::api {

namespace auth {
struct SignInServices;
}  // namespace auth

// The mounted account's model layer as the model routes use it: the shared service (its
// router() is the router every model call goes through), the store holding the instance
// and gateway keys, and the account directory holding "models.toml".
struct ModelHandles {
  std::shared_ptr<llm::service::LlmService> service;
  std::shared_ptr<nolva::secrets::CredentialStore> secrets;
  std::string account_dir;
};

// A task offered to the account's dispatch intake. The intake builds its task from
// these fields; the fields not named here keep the task constructor's values.
struct DispatchOffer {
  std::string task_type;
  std::string category;
  std::string source;
  std::string priority;
  std::string lane;
  std::string conversation_id;
  boost::json::object data;
};
// Offers a task without waiting; the error text when the intake is full or closed.
using DispatchSender = std::function<std::expected<void, std::string>(DispatchOffer)>;

// What the routes use of the mounted account: its five pools and its data directory,
// and the run-side tables the approval routes reach (null or empty: not there).
struct AccountHandles {
  db::DbBundle dbs;
  std::string data_dir;
  std::shared_ptr<agent::tools::approval::ApprovalWaiters> approval_waiters;
  std::shared_ptr<agent::cancel::ActiveCancelTokens> active_cancel_tokens;
  DispatchSender dispatch_sender;
  // The tools the account's agents may call.
  std::shared_ptr<const agent::tools::ToolRegistry> tools;
};

// A workflow an answered approval of its kind is handed to: the record as read back
// after the answer and the answer text as received.
using ApprovalWorkflow = std::function<boost::asio::awaitable<void>(
    db::approval_requests::ApprovalRequest record, std::string response)>;

// The account auth state as the routes read it.
struct AuthView {
  bool signed_in = false;  // a token is stored and the account is authenticated
  std::string account_id;  // empty when no account is known
};

// The resource lease manager and operation gates, copied for the diagnostics view.
struct OpGateView {
  std::string client_id;
  std::uint64_t in_flight = 0;
};
struct LeaseView {
  std::string lease_id;
  std::string path;
  boost::json::object owner;  // {"kind":…, "id"|"reason":…}
  std::string mode;           // "X", "S", "IX", "IS", "C"
  std::int64_t age_ms = 0;
  std::optional<std::int64_t> expires_in_ms;
  boost::json::value metadata;
};
struct ResourcesView {
  std::vector<OpGateView> op_gates;
  std::vector<LeaseView> leases;
};

// The chat subsystem's answers to the /ws chat actions.
class ChatActions {
 public:
  virtual ~ChatActions() = default;
  // Sets a chat turn up and starts it; the conversation id (new when none was given).
  virtual boost::asio::awaitable<std::expected<std::string, AppError>> execute_chat(
      ::nolva::ws::ChatSend request) = 0;
  // Whether anything was cancelled; without a conversation every running turn.
  virtual boost::asio::awaitable<std::expected<bool, AppError>> execute_cancel(
      std::optional<std::string> conversation_id) = 0;
};

// Where the chat subsystem plugs in once it exists. Until then the /ws chat actions are
// answered with an error saying so. Thread-safe.
class ChatSlot {
 public:
  void set(std::shared_ptr<ChatActions> actions) {
    std::lock_guard lock(mu_);
    actions_ = std::move(actions);
  }
  std::shared_ptr<ChatActions> get() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ChatActions> actions_;
};

// Everything the API routes take from the rest of the application, filled by the app
// at start-up. Members are shared handles or accessors; an accessor left empty reads as
// "nothing there" (no account, signed out, no leases). Copies are cheap and share all.
struct ApiState {
  std::shared_ptr<::nolva::ws::WsManager> hub = std::make_shared<::nolva::ws::WsManager>();
  std::shared_ptr<::nolva::config::SharedConfig> config;
  // The running API's token; nullopt until the server has stored it.
  std::function<std::optional<std::string>()> api_token;
  // The mounted account, or nullopt.
  std::function<std::optional<AccountHandles>()> account;
  std::function<AuthView()> auth;
  std::function<ResourcesView()> resources;
  // Sets the process-wide auto-reply snapshot the presence heartbeat reports.
  std::function<void(bool on)> set_auto_reply_snapshot;
  // The latest context-window snapshot of a conversation as JSON, if one is known.
  std::function<std::optional<boost::json::value>(const std::string& conversation_id)>
      context_snapshot;
  std::shared_ptr<ChatSlot> chat = std::make_shared<ChatSlot>();
  // The process's model and platform services (state/app_state.hpp); null when the API
  // runs without a container.
  std::shared_ptr<::nolva::llm::router::ModelRouter> llm_router;
  std::shared_ptr<::nolva::llm::service::LlmService> llm_service;
  std::shared_ptr<::nolva::util::Guarded<::nolva::platform::http::PlatformHttpClient>>
      platform_client;
  std::shared_ptr<::nolva::util::Guarded<::nolva::business::nolvaai::auth::AccountManager>>
      account_manager;
  // The sub-agent blueprint workflows, for approvals of kind "subagent_blueprint" and
  // "subagent_blueprint_update"; empty until the sub-agent subsystem plugs them in.
  ApprovalWorkflow blueprint_workflow;
  ApprovalWorkflow blueprint_update_workflow;
  // The platform client, account session and container the sign-in and account routes
  // use; null until the app provides them (the routes then answer an InvalidState error).
  std::shared_ptr<auth::SignInServices> sign_in;
  // The mounted account's model layer, or nullopt (no account, or not wired yet).
  std::function<std::optional<ModelHandles>()> models;
  // The mounted account's dispatch service (queue, router, intake), or null.
  std::function<std::shared_ptr<::nolva::dispatch::DispatchService>()> dispatch;
  // The mounted account's inbox service (and through it the event catalog), or null.
  std::function<std::shared_ptr<::nolva::inbox::service::InboxService>()> inbox;
  // The mounted account's ingest job queue, or null.
  std::function<std::shared_ptr<::nolva::rag::jobs::IngestJobScheduler>()> ingest_jobs;
  // The mounted account's agent scheduler while it runs, or nullopt.
  std::function<std::optional<::nolva::schedule::SchedulerHandle>()> scheduler;

  // The mounted account; throws the AppError routes answer while none is mounted.
  AccountHandles require_account() const;
  AuthView auth_view() const { return auth ? auth() : AuthView{}; }
};

// The answer while no account is mounted.
AppError no_account_error();

}  // namespace nolva::api
