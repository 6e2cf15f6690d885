#include "app/api_start.hpp"

#include <cstdlib>

#include "api/auth/context.hpp"
#include "app/session_services.hpp"
#include "boot/account_session.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "app/api_config.hpp"
#include "app/chat_wiring.hpp"
#include "app/commands.hpp"
#include "app/dispatch_wiring.hpp"
#include "app/inbox_wiring.hpp"
#include "app/ingest_wiring.hpp"
#include "app/resources_wiring.hpp"
#include "app/schedule_wiring.hpp"
#include "secrets/credential_store.hpp"
#include "log/logging.hpp"
#include "runtime/runtime.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace nolva::app {

void write_api_info_file(const std::filesystem::path& path, std::uint16_t port,
                         const std::string& token) {
  const boost::json::object info{{"port", port}, {"token", token}};
  util::write_file_atomic(path, util::json::dump(info), 0600);
}

api::ApiState default_api_state() {
  api::ApiState state;
  // A configuration of its own; api_state_from gives the routes the container's one.
  state.config = std::make_shared<config::SharedConfig>(config::AppConfig::make_default());
  return state;
}

api::ApiState api_state_from(const state::AppState& app, boot::session::RunOnMain run_on_main) {
  api::ApiState api = default_api_state();
  api.config = app.config;
  api.hub = app.ws_manager;
  api.llm_router = app.llm_router;
  api.llm_service = app.llm_service;
  api.platform_client = app.platform_client;
  api.account_manager = app.account_manager;
  // Leases and gates are process-wide; their events go to the UI hub.
  api.resources = [r = process_resources(app.ws_manager)] { return resources_view(r); };
  // The chat service of the mounted account; the approval routes see its running turns.
  api.account = [session = app.session]() -> std::optional<api::AccountHandles> {
    auto mounted = session->load();
    if (!mounted) return std::nullopt;
    api::AccountHandles handles{mounted->dbs, mounted->data_dir};
    handles.dispatch_sender = dispatch_sender_of(current_dispatch_service(*session));
    if (auto chat = current_chat_account(*session)) {
      handles.active_cancel_tokens = chat->active;
      handles.tools = chat->tools;
      // The approval routes wake the waits of the account's own hook and tools.
      if (chat->hook_services) handles.approval_waiters = chat->hook_services->approval_waiters;
    }
    return handles;
  };
  api.dispatch = [session = app.session] { return current_dispatch_service(*session); };
  api.inbox = [session = app.session] { return current_inbox_service(*session); };
  api.ingest_jobs = [session = app.session] { return current_ingest_jobs(*session); };
  api.scheduler = [session = app.session] { return current_scheduler(*session); };
  // The model routes work on the shared service and the mounted account's models.toml;
  // its keys live in the process's credential store.
  api.models = [session = app.session,
                service = app.llm_service]() -> std::optional<api::ModelHandles> {
    auto mounted = session->load();
    if (!mounted || !service) return std::nullopt;
    return api::ModelHandles{service, secrets::default_credential_store(), mounted->data_dir};
  };
  // Sign-in works on the process's own platform client and account manager, so a
  // sign-in here is what every other holder of them sees.
  api.sign_in = std::make_shared<api::auth::SignInServices>(api::auth::SignInServices{
      boot::session::make_account_session(app, session_services(), std::move(run_on_main)),
      app.platform_client,
      [app] {
        if (app.account_manager) return app.account_manager;
        const auto mounted = app.mounted();
        return mounted ? mounted->account_manager : nullptr;
      }});
  // Signed in: the manager holds an authenticated session with its token.
  api.auth = [sign_in = api.sign_in] {
    const auto state = sign_in->state();
    return api::AuthView{state.is_authenticated && state.token.has_value(),
                         state.account ? state.account->id : std::string()};
  };
  auto chat = make_chat_service(app, api.auth);
  api.context_snapshot = [snapshots = chat->deps().snapshots](
                             const std::string& id) -> std::optional<boost::json::value> {
    auto snapshot = snapshots->get(id);
    if (!snapshot) return std::nullopt;
    return boost::json::value(snapshot->to_json());
  };
  api.chat->set(std::move(chat));
  return api;
}

std::uint16_t start_api(api::ApiState state) {
  const auto log = logging::get("boot::http");
  state.api_token = []() -> std::optional<std::string> {
    auto security = api_security();
    if (!security) return std::nullopt;
    return security->token;
  };
  // Never destroyed: the API serves until the process exits.
  auto* server = new api::ApiServer(runtime::global().executor(), state, api::create_router());
  const std::uint16_t port = server->port();
  const std::string token = util::uuid_v4();
  if (!publish_api_security(ApiSecurity{port, token})) {
    log->warn("api_security already set — http::serve called twice?");
  }
  log->info("HTTP server bound to ephemeral loopback port (127.0.0.1) port={}", port);
  if (const char* info = std::getenv(kApiInfoFileEnv); info != nullptr && *info != '\0') {
    const auto security = api_security();
    try {
      write_api_info_file(info, security->port, security->token);
    } catch (const std::exception& e) {
      log->error("could not write the API info file: {}", e.what());
    }
  }
  return port;
}

}  // namespace nolva::app
