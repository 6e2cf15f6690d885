#pragma once

// Event sources that turn outside happenings into dispatch tasks: the platform's realtime
// events, the periodic timers and the desktop shell's foreground/background signals.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/types.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

namespace nolva::dispatch {

// The task of one platform realtime event, or nothing for an event name that yields none.
std::optional<DispatchTask> ws_event_to_task(std::string_view event, boost::json::value data);

struct TimerConfig {
  std::string task_type;
  std::chrono::seconds interval;
};

// Emits a timer task every interval (the first one interval after the start), waiting for
// intake room while racing `token`; ends when the token is cancelled or the intake closes.
boost::asio::awaitable<void> run_timer(TimerConfig config, runtime::Channel<DispatchTask> intake,
                                       runtime::CancellationToken token);

// "system.app_foreground" / "system.app_background", offered without waiting.
void emit_app_foreground(const runtime::Channel<DispatchTask>& intake);
void emit_app_background(const runtime::Channel<DispatchTask>& intake);

}  // namespace nolva::dispatch
