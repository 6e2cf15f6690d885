#include "ws/manager.hpp"

#include "log/logging.hpp"

namespace nolva::ws {

runtime::Broadcast<WsMessage>& WsManager::channel_locked(std::string_view name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    it =
        channels_.emplace(std::string(name), runtime::Broadcast<WsMessage>(kChannelCapacity)).first;
  }
  return it->second;
}

void WsManager::ensure_channel(std::string_view channel) {
  std::lock_guard lock(mu_);
  channel_locked(channel);
}

Receiver WsManager::subscribe(std::string_view channel) {
  std::lock_guard lock(mu_);
  return channel_locked(channel).subscribe();
}

bool WsManager::has_receivers(std::string_view channel) {
  std::lock_guard lock(mu_);
  return channel_locked(channel).receiver_count() > 0;
}

void WsManager::broadcast(std::string_view channel, WsMessage message) {
  const std::string_view log_name = message.log_name();
  std::lock_guard lock(mu_);
  auto& hub = channel_locked(channel);
  const std::size_t receiver_count = hub.receiver_count();
  // With nobody subscribed the ring keeps the message, but no later receiver can read
  // it (a receiver starts at the next message sent): it is dropped.
  const bool delivered = receiver_count > 0 && hub.send(std::move(message)) > 0;
  static const auto log = logging::get("ws::broadcast");
  if (delivered) {
    if (log_name.starts_with("Approval") || log_name == "NewMessage") {
      log->info("broadcast: delivered channel={} msg={} receiver_count={}", channel, log_name,
                receiver_count);
    }
  } else if (channel == "global") {
    log->warn(
        "broadcast: channel exists but 0 receivers — message dropped (frontend WS not "
        "connected?) channel={} msg={} receiver_count={}",
        channel, log_name, receiver_count);
  } else {
    log->debug(
        "broadcast: 0 receivers on per-session/scoped channel (expected if frontend not "
        "subscribed yet) channel={} msg={} receiver_count={}",
        channel, log_name, receiver_count);
  }
}

}  // namespace nolva::ws
