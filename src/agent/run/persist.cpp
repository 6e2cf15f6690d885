#include "agent/run/persist.hpp"

#include <boost/json.hpp>
#include <cstdlib>

#include "log/logging.hpp"
#include "db/conversations.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::agent::persist {

namespace bj = boost::json;
using namespace message;

namespace {

auto log() { return logging::get("agent::persist"); }

constexpr std::string_view kSlotKind = "subagent_slot";
constexpr std::string_view kRuntimeEventTypes[] = {
    "thinking", "approval_required",  "status_change", "turn_progress", "narration_stuck",
    "error",    "system_notification"};

bool is_terminal(const StatusChange& s) {
  return s.status == "failed" || s.status == "completed" || s.status == "cancelled";
}

}  // namespace

bool runtime_events_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("NOLVAAI_AGENT_PERSIST_RUNTIME_EVENTS");
    if (!v) return true;
    std::string s(v);
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(s == "0" || s == "off" || s == "false");
  }();
  return enabled;
}

void flush_assistant_segment(PersistState& state) {
  if (state.text.empty() && state.reasoning.empty()) return;
  db::conversations::NewMessageRecord row;
  row.kind = "message";
  row.role = "assistant";
  row.content = std::exchange(state.text, {});
  std::string reasoning = std::exchange(state.reasoning, {});
  if (!reasoning.empty()) row.reasoning_content = std::move(reasoning);
  row.dispatch_id = state.dispatch_id;
  row.is_read = true;
  row.created_at = util::now_ms();
  try {
    db::conversations::append_message(state.pool, state.conversation_id, row);
  } catch (const std::exception& e) {
    log()->warn("append assistant segment failed error={}", e.what());
  }
}

void persist_runtime_event(const PersistState& state, const AgentMessage& m) {
  if (!runtime_events_enabled()) return;
  const std::string_view type = m.type();
  if (std::ranges::find(kRuntimeEventTypes, type) == std::end(kRuntimeEventTypes)) return;
  std::string payload;
  try {
    payload = m.to_json_text();
  } catch (const std::exception& e) {
    log()->warn("serialise runtime event failed; dropping error={}", e.what());
    return;
  }
  try {
    auto conn = state.pool.get();
    conn->execute(
        "INSERT INTO agent_runtime_events (conversation_id, agent_id, event_type, payload_json, "
        "created_at, dispatch_id) VALUES (?, ?, ?, ?, ?, ?)",
        state.conversation_id, state.agent_id, type, payload, util::now_ms(), state.dispatch_id);
  } catch (const std::exception& e) {
    log()->warn("append runtime event failed error={}", e.what());
  }
}

void handle_message(PersistState& state, const AgentMessage& m) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ContentDelta>) {
          state.text += e.delta;
        } else if constexpr (std::is_same_v<E, Content>) {
          state.text = e.text;
          flush_assistant_segment(state);
        } else if constexpr (std::is_same_v<E, ContentReplace>) {
          state.text = e.text;
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          state.reasoning += e.delta;
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          flush_assistant_segment(state);
          try {
            auto seq = db::conversations::append_tool_use_with_task(
                state.pool, state.conversation_id, e.call_id, e.tool_name, e.args,
                state.dispatch_id);
            if (seq) {
              state.call_seq[e.call_id] = *seq;
            } else {
              log()->debug("tool_use append returned None (dedupe?)");
            }
          } catch (const std::exception& ex) {
            log()->warn("append_tool_use failed error={}", ex.what());
          }
        } else if constexpr (std::is_same_v<E, ToolCallResult>) {
          std::optional<std::int64_t> parent;
          if (auto it = state.call_seq.find(e.call_id); it != state.call_seq.end()) {
            parent = it->second;
            state.call_seq.erase(it);
          }
          std::optional<std::string> error;
          if (e.output.size() >= 6 && e.output.starts_with("Error:")) error = e.output;
          std::optional<std::int64_t> duration;
          if (e.duration_ms != 0) duration = static_cast<std::int64_t>(e.duration_ms);
          try {
            db::conversations::append_tool_result_with_task(state.pool, state.conversation_id,
                                                            e.call_id, e.output, duration, error,
                                                            parent, state.dispatch_id);
          } catch (const std::exception& ex) {
            log()->warn("append_tool_result failed error={}", ex.what());
          }
        } else if constexpr (std::is_same_v<E, StatusChange>) {
          if (is_terminal(e)) flush_assistant_segment(state);
          persist_runtime_event(state, m);
        } else {
          persist_runtime_event(state, m);
        }
      },
      m.event);
}

boost::asio::awaitable<void> persist_subscriber(PersistState state, runner::LosslessQueue queue,
                                                std::function<void()> before_first) {
  if (before_first) co_await runtime::blocking([&] { before_first(); });
  while (auto m = co_await queue.receive()) {
    co_await runtime::blocking([&] { handle_message(state, *m); });
  }
  co_await runtime::blocking([&] { flush_assistant_segment(state); });
}

void spawn_persist_subscriber(boost::asio::any_io_executor ex, db::DbPool pool,
                              std::string conversation_id, std::string agent_id,
                              std::optional<std::string> dispatch_id, runner::LosslessQueue queue) {
  PersistState state{std::move(pool), std::move(conversation_id), std::move(agent_id),
                     std::move(dispatch_id)};
  runtime::spawn(std::move(ex), persist_subscriber(std::move(state), std::move(queue)),
                 "agent::persist subscriber");
}

namespace {

boost::asio::awaitable<void> fan_in(runtime::BroadcastReceiver<AgentMessage> receiver,
                                    std::optional<std::string> task_id,
                                    message::AgentChannel agent_channel) {
  for (;;) {
    auto next = co_await receiver.receive();
    if (next) {
      agent_channel.send(AgentMessageEnvelope{task_id, std::move(*next)});
    } else if (next.error().kind == runtime::RecvError::Kind::lagged) {
      log()->warn("per-task fan-in lagged; agent-level subscribers may miss msgs");
    } else {
      co_return;
    }
  }
}

}  // namespace

std::pair<runner::RunEvents, PerTaskObsGuard> wire_per_task_observation(
    boost::asio::any_io_executor ex, const std::optional<db::DbPool>& pool,
    const std::string& conversation_id, const std::string& identity_id, const std::string& agent_id,
    const std::optional<std::string>& title, const std::optional<std::string>& dispatch_id,
    const message::AgentChannel& agent_channel) {
  runner::RunEvents events;
  runtime::spawn(ex, fan_in(events.broadcast().subscribe(), dispatch_id, agent_channel),
                 "agent::persist fan-in");
  PerTaskObsGuard guard;
  if (!pool) return {events, guard};
  // The slot conversation is made inside the subscriber's task, on the blocking pool,
  // before its first row; the queue is attached now, so nothing is missed meanwhile.
  auto ensure = [pool = *pool, conversation_id, identity_id, agent_id, title] {
    try {
      const auto frozen = db::conversations::freeze_config_for(kSlotKind);
      db::conversations::upsert_conversation(pool, conversation_id, kSlotKind, frozen.kind_version,
                                             frozen.config_json, identity_id, agent_id,
                                             std::nullopt, std::nullopt, title);
    } catch (const std::exception& e) {
      log()->warn("ensure_subagent_conversation failed; persist subscriber will skip rows error={}",
                  e.what());
    }
  };
  PersistState state{*pool, conversation_id, agent_id, dispatch_id};
  runtime::spawn(ex, persist_subscriber(std::move(state), events.add_lossless(), std::move(ensure)),
                 "agent::persist subscriber");
  guard.has_subscriber = true;
  return {events, guard};
}

}  // namespace nolva::agent::persist
