#pragma once

// Plugs the inbox into the running application: one event catalog, inbox store and inbox
// service per mounted account, the agents' inbox and catalog tools, and the routes' handle.

#include <memory>

#include "account/services.hpp"
#include "agent/tools/registry.hpp"
#include "boot/session.hpp"
#include "inbox/service.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// The account's inbox: built with the account (catalog, store, service over the queue
// database); nothing runs in the background, so start and stop have nothing to do.
class InboxAccountService : public account::AccountService {
 public:
  InboxAccountService(db::DbPool queue, std::shared_ptr<ws::WsManager> hub);

  std::string_view name() const override { return "inbox"; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

  const std::shared_ptr<inbox::service::InboxService>& service() const { return service_; }

 private:
  std::shared_ptr<inbox::service::InboxService> service_;
};

// Registers the inbox service with every account the session builds (before the chat
// service, whose tools it offers).
boot::session::ServiceRegistrar inbox_service_registrar();

// Adds inbox_ops and event_catalog_ops over the account's inbox to `tools`, when the
// account has one.
void offer_inbox_to_chat(agent::tools::ToolRegistry& tools, const state::MountedAccount& mounted);

// The inbox service of the account mounted in `session`, or null.
std::shared_ptr<inbox::service::InboxService> current_inbox_service(const state::SessionSlot& session);

}  // namespace nolva::app
