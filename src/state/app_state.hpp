#pragma once

// The one service container of the process. Process-wide services are members of
// AppState and never change after start-up; everything that belongs to the signed-in
// account sits in one MountedAccount inside the session slot, which an account switch
// or a sign-out replaces or empties as a whole. Copies of AppState share every member,
// the slot included, so all of them see a switch at once. Later subsystems add their
// members beside these.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "account/services.hpp"
#include "business/nolvaai/auth/manager.hpp"
#include "config/app_config.hpp"
#include "config/shared_config.hpp"
#include "db/pool.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "observability/writer.hpp"
#include "platform/http.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"
#include "state/cells.hpp"
#include "util/guarded.hpp"
#include "ws/manager.hpp"

namespace nolva::state {

template <class T>
using Guarded = util::Guarded<T>;

using PlatformClientCell = Guarded<platform::http::PlatformHttpClient>;
using AccountManagerCell = Guarded<business::nolvaai::auth::AccountManager>;

// The process-wide model and platform objects. An account mount changes their content
// (the router is reloaded, the client gets the account's token, the manager the
// account's sign-in) and never replaces the objects, so every holder sees the switch.
struct ProcessServices {
  std::shared_ptr<llm::router::ModelRouter> llm_router;
  std::shared_ptr<llm::service::LlmService> llm_service;
  std::shared_ptr<PlatformClientCell> platform_client;
  // Null until the first account is built: the manager needs an account database.
  std::shared_ptr<AccountManagerCell> account_manager;
};

// The per-account service set. Built complete, never changed afterwards, released when
// the last holder lets go after it left the slot.
struct MountedAccount {
  // The account's id, or "_init" while signed out; the key of its call records.
  std::string account_id;
  // The account directory as UTF-8 text.
  std::string data_dir;
  db::DbBundle dbs;
  // Root of every account-scoped task's token: each service of `services` runs on a
  // child of it. Cancelled last at teardown, after every service has stopped.
  runtime::CancellationToken account_token;
  // The process's account manager lock, holding this account's sign-in.
  std::shared_ptr<AccountManagerCell> account_manager;
  // The account's services (call log, gateway sync, chat, …), registered by the build
  // and started once the account is in the session slot.
  std::shared_ptr<account::AccountServices> services;
};

// Port and token of the loopback HTTP API, once it listens.
struct ApiSecurity {
  std::string token;
  uint16_t port = 0;
};

// An account-scoped accessor was called while no account is mounted. what() is the
// accessor's own text, which the command or handler reports.
class NotMounted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SessionSlot = SwapSlot<MountedAccount>;

class AppState {
 public:
  // Members, shared by every copy.
  // The one configuration of the process: the settings commands write through it and
  // every reader takes copies.
  std::shared_ptr<config::SharedConfig> config;
  // The UI event hub; its channel "global" exists from the start.
  std::shared_ptr<ws::WsManager> ws_manager;
  std::shared_ptr<SessionSlot> session;
  // Serialises every account mount and unmount for their whole run.
  std::shared_ptr<runtime::AsyncMutex> mount_lock;
  std::shared_ptr<WriteOnce<ApiSecurity>> api_security;
  std::shared_ptr<llm::router::ModelRouter> llm_router;
  std::shared_ptr<llm::service::LlmService> llm_service;
  std::shared_ptr<PlatformClientCell> platform_client;
  // The sign-in of the mounted account; null only in a container built without one.
  std::shared_ptr<AccountManagerCell> account_manager;

  // A container over `config` with `mounted` in its slot (may be null). Services left
  // null are made fresh: an empty router with its LLM service, and an anonymous
  // platform client on the configured API base.
  static AppState create(config::AppConfig config, std::shared_ptr<MountedAccount> mounted,
                         ProcessServices services = {});
  ProcessServices process_services() const {
    return {llm_router, llm_service, platform_client, account_manager};
  }

  // The account-scoped accessors: a lock-free pin of the slot, a copy of one member.
  // They throw NotMounted with the text of each while the slot is empty. What they
  // return stays valid (and keeps its account's service alive) across a later swap.
  db::DbPool db() const;
  db::DbPool rag_db() const;
  db::DbPool queue_db() const;
  db::DbPool site_map_db() const;
  db::DbPool dataset_db() const;
  std::string data_dir() const;
  // The mounted account, or null.
  std::shared_ptr<MountedAccount> mounted() const { return session->load(); }

  // The configured data directory (read under the configuration's lock).
  std::string data_directory() const;
};

// The shell-side holder the setup hook hands the finished container to. Commands are
// registered before start-up has built the container, so they reach it through this
// holder, which is set once and then read without locks.
class StateManager {
 public:
  // False when a container was already handed over (the first one stays).
  bool manage(AppState state) { return cell_.set(std::move(state)); }
  // The container, or null before the hand-over.
  const AppState* get() const { return cell_.get(); }
  // The container; throws std::runtime_error("application state is not ready yet")
  // before the hand-over, which a command answers as its failure.
  const AppState& require() const;

 private:
  WriteOnce<AppState> cell_;
};

}  // namespace nolva::state
