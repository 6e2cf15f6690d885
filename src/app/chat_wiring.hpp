#pragma once

// Plugs the chat turn driver into the running application: the mounted account's chat
// services (kept per mount, so an account switch starts afresh), the process's model,
// platform client and agent definitions, and the tools every account offers.

#include <memory>

#include "api/chat/driver.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

// The chat services of the account mounted in `app`'s session slot, made on first use
// after each mount and shared by every caller until the next mount.
class ChatAccounts {
 public:
  // `hub` carries approval notices; `llm` is what the hooks may call.
  ChatAccounts(std::shared_ptr<state::SessionSlot> session, std::shared_ptr<ws::WsManager> hub,
               std::shared_ptr<llm::service::LlmService> llm);
  std::optional<api::chat::ChatAccount> current();

 private:
  std::shared_ptr<state::SessionSlot> session_;
  std::shared_ptr<ws::WsManager> hub_;
  std::shared_ptr<llm::service::LlmService> llm_;
  std::shared_ptr<const agent::hooks::HookRegistry> hooks_;
  std::mutex mu_;
  std::weak_ptr<state::MountedAccount> owner_;
  std::optional<api::chat::ChatAccount> current_;
};

// The driver over `app`, answering as signed in whatever `auth` says.
std::shared_ptr<api::chat::ChatService> make_chat_service(const state::AppState& app,
                                                          std::shared_ptr<ChatAccounts> accounts,
                                                          std::function<api::AuthView()> auth);

}  // namespace nolva::app
