#pragma once

// Plugs the chat turn driver into the running application: the chat service of every
// mounted account (its running turns, conversation cache, tools and hooks), and the
// driver over the process's model, platform client and agent definitions.

#include <memory>
#include <optional>

#include "account/services.hpp"
#include "api/chat/driver.hpp"
#include "boot/session.hpp"
#include "runtime/task_group.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// The chat side of one account. Its turns run in its task group on children of its
// token; stopping it stops them and waits until they have ended, so nothing of a chat
// outlives its account.
class ChatAccountService : public account::AccountService {
 public:
  ChatAccountService(const state::MountedAccount& mounted, std::shared_ptr<ws::WsManager> hub,
                     std::shared_ptr<llm::service::LlmService> llm);
  std::string_view name() const override { return "chat"; }
  std::vector<std::string> dependencies() const override { return {"call_log"}; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

  // The account's chat services; nullopt before start and after stop.
  std::optional<api::chat::ChatAccount> account() const;

 private:
  mutable std::mutex mu_;
  std::optional<api::chat::ChatAccount> account_;
};

// Registers the chat service with every account the session builds.
boot::session::ServiceRegistrar chat_service_registrar();

// The chat service of the account mounted in `session`, if it runs.
std::optional<api::chat::ChatAccount> current_chat_account(const state::SessionSlot& session);

// The driver over `app`, answering as signed in whatever `auth` says.
std::shared_ptr<api::chat::ChatService> make_chat_service(const state::AppState& app,
                                                          std::function<api::AuthView()> auth);

}  // namespace nolva::app
