#include "state/app_state.hpp"

namespace nolva::state {
namespace {

template <class F>
auto from_session(const SessionSlot& slot, const char* unmounted_text, F&& member) {
  const auto pinned = slot.load();
  if (!pinned) throw NotMounted(unmounted_text);
  return std::forward<F>(member)(*pinned);
}

}  // namespace

AppState AppState::create(config::AppConfig config, std::shared_ptr<MountedAccount> mounted,
                          ProcessServices services) {
  AppState s;
  if (!services.llm_router) services.llm_router = std::make_shared<llm::router::ModelRouter>();
  if (!services.llm_service) {
    services.llm_service = std::make_shared<llm::service::LlmService>(services.llm_router);
  }
  if (!services.platform_client) {
    services.platform_client = std::make_shared<PlatformClientCell>(
        platform::http::PlatformHttpClient(config.platform.api_base));
  }
  s.llm_router = std::move(services.llm_router);
  s.llm_service = std::move(services.llm_service);
  s.platform_client = std::move(services.platform_client);
  s.account_manager = std::move(services.account_manager);
  s.config = std::make_shared<config::SharedConfig>(std::move(config));
  s.ws_manager = std::make_shared<ws::WsManager>();
  s.ws_manager->ensure_channel("global");
  s.session = std::make_shared<SessionSlot>(std::move(mounted));
  s.mount_lock = std::make_shared<runtime::AsyncMutex>();
  s.api_security = std::make_shared<WriteOnce<ApiSecurity>>();
  return s;
}

db::DbPool AppState::db() const {
  return from_session(*session, "AppState::db() called when session is None (logout in progress?)",
                      [](const MountedAccount& m) { return m.dbs.business; });
}
db::DbPool AppState::rag_db() const {
  return from_session(*session, "AppState::rag_db() called when session is None",
                      [](const MountedAccount& m) { return m.dbs.rag; });
}
db::DbPool AppState::queue_db() const {
  return from_session(*session, "AppState::queue_db() called when session is None",
                      [](const MountedAccount& m) { return m.dbs.queue; });
}
db::DbPool AppState::site_map_db() const {
  return from_session(*session, "AppState::site_map_db() called when session is None",
                      [](const MountedAccount& m) { return m.dbs.site_map; });
}
db::DbPool AppState::dataset_db() const {
  return from_session(*session, "AppState::dataset_db() called when session is None",
                      [](const MountedAccount& m) { return m.dbs.dataset; });
}
std::string AppState::data_dir() const {
  return from_session(*session, "data_dir() called when session is None",
                      [](const MountedAccount& m) { return m.data_dir; });
}

std::string AppState::data_directory() const { return config->snapshot().general.data_directory; }

const AppState& StateManager::require() const {
  const AppState* s = get();
  if (s == nullptr) throw std::runtime_error("application state is not ready yet");
  return *s;
}

}  // namespace nolva::state
