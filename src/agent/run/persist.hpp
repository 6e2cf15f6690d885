#pragma once

// Observation of a resident sub-agent's run: a fan-in that republishes every event on
// the agent's channel, and a persistence subscriber that turns the events into
// conversation rows and runtime-event rows.
//
// Invariant: the subscriber reads a lossless queue of the run, never the lossy
// broadcast, so a slow database delays only the subscriber and no row is lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/run/events.hpp"
#include "db/pool.hpp"

namespace nolva::agent::persist {

using message::AgentMessage;

// The subscriber's state; owned by its task.
struct PersistState {
  db::DbPool pool;
  std::string conversation_id;
  std::string agent_id;
  std::optional<std::string> dispatch_id;
  std::string text;
  std::string reasoning;
  std::unordered_map<std::string, std::int64_t> call_seq;  // started, not yet finished
};

// Blocking steps (SQLite): run them on the blocking pool. Failures are logged, never
// reported.
void handle_message(PersistState& state, const AgentMessage& m);
void flush_assistant_segment(PersistState& state);
void persist_runtime_event(const PersistState& state, const AgentMessage& m);

// Whether runtime-event rows are written: NOLVAAI_AGENT_PERSIST_RUNTIME_EVENTS, read
// once per process; "0", "off", "false" (any ASCII case) switch them off.
bool runtime_events_enabled();

// Drains `queue` until it is closed, writing rows one event at a time in event order on
// the blocking pool; flushes the open segment at the end.
// `before_first`, when given, runs on the blocking pool before the first event.
boost::asio::awaitable<void> persist_subscriber(PersistState state, runner::LosslessQueue queue,
                                                std::function<void()> before_first = {});

// Starts the subscriber task on `ex`.
void spawn_persist_subscriber(boost::asio::any_io_executor ex, db::DbPool pool,
                              std::string conversation_id, std::string agent_id,
                              std::optional<std::string> dispatch_id, runner::LosslessQueue queue);

// Holds nothing that must be stopped: both tasks end when the run's events close.
struct PerTaskObsGuard {
  bool has_subscriber = false;
};

// Creates the run's event sinks, starts the fan-in on `agent_channel` and, with a pool,
// ensures the "subagent_slot" conversation and starts the persistence subscriber. Every
// reader is attached before the sinks are returned, so no event is missed. The caller
// hands the events to the runner and closes them (RunEvents::close) when the run ends.
std::pair<runner::RunEvents, PerTaskObsGuard> wire_per_task_observation(
    boost::asio::any_io_executor ex, const std::optional<db::DbPool>& pool,
    const std::string& conversation_id, const std::string& identity_id, const std::string& agent_id,
    const std::optional<std::string>& title, const std::optional<std::string>& dispatch_id,
    const message::AgentChannel& agent_channel);

}  // namespace nolva::agent::persist
