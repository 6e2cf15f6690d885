#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/broadcast.hpp"
#include "ws/message.hpp"

namespace nolva::ws {

using Receiver = runtime::BroadcastReceiver<WsMessage>;

// The process-wide publish/subscribe hub for UI events. Channels are made on first use
// with room for kChannelCapacity messages and live as long as the hub, so a receiver
// never sees its channel end while the process runs.
//
// broadcast() never waits and never fails: with no receiver the message is dropped (and
// logged); a receiver that falls more than kChannelCapacity behind gets a lag notice.
// Publications on one channel are sent in the order they took the channel's lock.
// Thread-safety: every member may be called from any thread.
class WsManager {
 public:
  static constexpr std::size_t kChannelCapacity = 256;

  void ensure_channel(std::string_view channel);
  // A receiver of what is published on `channel` from now on.
  Receiver subscribe(std::string_view channel);
  void broadcast(std::string_view channel, WsMessage message);
  // Whether anyone listens on `channel` now: periodic publishers skip work nobody sees.
  bool has_receivers(std::string_view channel);

 private:
  runtime::Broadcast<WsMessage>& channel_locked(std::string_view name);

  std::mutex mu_;
  std::map<std::string, runtime::Broadcast<WsMessage>, std::less<>> channels_;
};

}  // namespace nolva::ws
