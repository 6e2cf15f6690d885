#include "app/inbox_wiring.hpp"

#include "inbox/tools/common.hpp"

namespace nolva::app {

InboxAccountService::InboxAccountService(db::DbPool queue, std::shared_ptr<ws::WsManager> hub) {
  auto catalog = std::make_shared<inbox::catalog::EventCatalog>(queue);
  auto store = std::make_shared<inbox::store::InboxStore>(queue);
  service_ = std::make_shared<inbox::service::InboxService>(std::move(catalog), std::move(store), std::move(hub));
}

void InboxAccountService::start(runtime::CancellationToken) {}

boost::asio::awaitable<void> InboxAccountService::stop() { co_return; }

boot::session::ServiceRegistrar inbox_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted, const state::AppState& app) {
    services.add(std::make_shared<InboxAccountService>(mounted.dbs.queue, app.ws_manager));
  };
}

void offer_inbox_to_chat(agent::tools::ToolRegistry& tools, const state::MountedAccount& mounted) {
  if (!mounted.services) return;
  // Looked up at each call: the tools are made while the account's services are built,
  // before any of them runs. Weak, as the chat service (holding the tools) is one of them.
  std::weak_ptr<account::AccountServices> services = mounted.services;
  inbox::tools::register_tools(tools, [services]() -> std::shared_ptr<inbox::service::InboxService> {
    auto set = services.lock();
    if (!set) return nullptr;
    auto inbox = set->find<InboxAccountService>();
    return inbox ? inbox->service() : nullptr;
  });
}

std::shared_ptr<inbox::service::InboxService> current_inbox_service(const state::SessionSlot& session) {
  const auto mounted = session.load();
  if (!mounted || !mounted->services) return nullptr;
  auto inbox = mounted->services->find<InboxAccountService>();
  return inbox ? inbox->service() : nullptr;
}

}  // namespace nolva::app
