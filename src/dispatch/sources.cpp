#include "dispatch/sources.hpp"

#include <array>

#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "runtime/ticker.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

namespace {

struct Mapping {
  std::string_view event, task_type;
  DispatchCategory category;
  DispatchPriority priority;
};

using C = DispatchCategory;
using P = DispatchPriority;
constexpr std::array<Mapping, 17> kMappings{{
    {"message_received", "message.received", C::Message, P::Now},
    {"conversation_created", "conversation.created", C::Message, P::Next},
    {"capability_session_message_appended", "capability_session.message_appended", C::Message,
     P::Now},
    {"capability_session_started", "capability_session.started", C::System, P::Next},
    {"capability_session_closed", "capability_session.closed", C::System, P::Next},
    {"invocation_created", "invocation.created", C::System, P::Now},
    {"invocation_dispatched", "invocation.dispatched", C::System, P::Next},
    {"invocation_completed", "invocation.completed", C::System, P::Now},
    {"invocation_failed", "invocation.failed", C::System, P::Now},
    {"invocation_cancelled", "invocation.cancelled", C::System, P::Next},
    {"topup_credited", "topup.credited", C::System, P::Now},
    {"topup_refunded", "topup.refunded", C::System, P::Next},
    {"balance_changed", "wallet.balance_changed", C::System, P::Later},
    {"wallet_balance_changed", "wallet.balance_changed", C::System, P::Later},
    {"notification", "system.notification", C::System, P::Later},
    {"system_notification", "system.notification", C::System, P::Later},
    {"notification_received", "system.notification", C::System, P::Later},
}};

constexpr std::array<std::string_view, 8> kSilent{
    "pong",          "connected",         "heartbeat",
    "message_read",  "message_delivered", "notification_read",
    "notification_delivered", "capability_session_active_node_changed"};

// A key read from `key`, or from `alt` only when `key` is missing.
const bj::value* either(const bj::object& o, std::string_view key, std::string_view alt) {
  if (const auto* v = o.if_contains(key)) return v;
  return o.if_contains(alt);
}

bool is_string(const bj::value* v, std::initializer_list<std::string_view> any) {
  if (!v || !v->is_string()) return false;
  for (auto s : any) {
    if (v->get_string() == s) return true;
  }
  return false;
}

// The conversation id of the event, when its link fields read cleanly.
std::optional<std::string> conversation_of(const bj::value& data) {
  if (!data.is_object()) return std::nullopt;
  const auto& o = data.get_object();
  const auto* camel = o.if_contains("conversationId");
  const auto* snake = o.if_contains("conversation_id");
  if (camel && snake) return std::nullopt;  // given twice
  const auto* v = camel ? camel : snake;
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

void emit(const runtime::Channel<DispatchTask>& intake, std::string type) {
  auto t = make_task(std::move(type), DispatchCategory::System, DispatchSource::System);
  t.priority = DispatchPriority::Later;
  (void)intake.try_send(std::move(t));
}

}  // namespace

std::optional<DispatchTask> ws_event_to_task(std::string_view event, bj::value data) {
  for (auto s : kSilent) {
    if (s == event) return std::nullopt;
  }
  for (const auto& m : kMappings) {
    if (m.event != event) continue;
    if (event == "message_received" && data.is_object()) {
      const auto& o = data.get_object();
      if (is_string(either(o, "contactChannel", "contact_channel"), {"portal_inbox"}) ||
          is_string(either(o, "receptionMode", "reception_mode"), {"cloud", "manual"})) {
        return std::nullopt;
      }
    }
    auto t = make_task(std::string(m.task_type), m.category, DispatchSource::Websocket);
    t.priority = m.priority;
    t.conversation_id = conversation_of(data);
    t.data = std::move(data);
    return t;
  }
  logging::get("dispatch::sources::ws_adapter")->debug("Unknown WS event type: {}", event);
  return std::nullopt;
}

boost::asio::awaitable<void> run_timer(TimerConfig config, runtime::Channel<DispatchTask> intake,
                                       runtime::CancellationToken token) {
  runtime::IntervalTicker ticker(config.interval);
  auto first = ticker.tick();  // due at once: the first task follows one interval later
  co_await std::move(first);
  for (;;) {
    auto tick = runtime::run_until_cancelled(token, ticker.tick());
    auto ticked = co_await std::move(tick);
    if (!ticked) co_return;
    auto t = make_task(config.task_type, DispatchCategory::Timer, DispatchSource::Timer);
    t.priority = DispatchPriority::Later;
    auto send = runtime::run_until_cancelled(token, intake.send(std::move(t)));
    auto sent = co_await std::move(send);
    if (!sent || !*sent) co_return;
  }
}

void emit_app_foreground(const runtime::Channel<DispatchTask>& intake) {
  emit(intake, "system.app_foreground");
}
void emit_app_background(const runtime::Channel<DispatchTask>& intake) {
  emit(intake, "system.app_background");
}

}  // namespace nolva::dispatch
