#pragma once

// The two tasks of one chat turn once it is set up: the event bridge, which stores the
// turn's events as conversation rows and forwards each one to the front-end, and the run
// task, which runs the query, waits for the bridge and then closes the turn (releases
// its cancel flag, titles the conversation, publishes the context-window snapshot).
//
// Invariant: the bridge reads a lossless queue of the run, so every event is stored and
// forwarded in run order, and an event reaches the front-end only after its row exists.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/cancel.hpp"
#include "agent/run/context_window.hpp"
#include "agent/run/conversation_cache.hpp"
#include "agent/run/events.hpp"
#include "agent/run/query_runner.hpp"
#include "api/chat/failures.hpp"
#include "db/pool.hpp"
#include "runtime/cancellation.hpp"
#include "ws/manager.hpp"

namespace nolva::api::chat {

using agent::context_window::ContextWindowSnapshot;
using agent::conversation_cache::ConversationMessageCache;

// The latest context-window snapshot of each conversation, process-wide. Thread-safe.
class SnapshotMap {
 public:
  void put(const std::string& conversation_id, ContextWindowSnapshot snapshot);
  std::optional<ContextWindowSnapshot> get(const std::string& conversation_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ContextWindowSnapshot> map_;
};

// The payload of "AgentEvent": the event's own JSON with "conversation_id" added last
// (replacing a key of that name); null when the event cannot be written as JSON.
boost::json::value agent_event_payload(const agent::message::AgentMessage& event,
                                       const std::string& conversation_id);

struct BridgeTarget {
  db::DbPool pool;
  std::shared_ptr<ConversationMessageCache> cache;  // may be null
  std::string conversation_id;
  std::shared_ptr<ws::WsManager> hub;
  // Why and until when the chat model rests after a failure, if it does; empty: the chat
  // never says.
  std::function<std::optional<ModelRest>()> model_rest;
};

// Drains `queue` until the run closes it, then flushes the open text segment. Cancels
// `done` when it ends, whatever the outcome. A failure is forwarded and stored in the
// words the user is shown (failures.hpp); a failed turn ends with a "failed" row and a
// stopped one with a "stopped" row holding what was streamed before the stop.
boost::asio::awaitable<void> bridge_events(BridgeTarget target, agent::runner::LosslessQueue queue,
                                           runtime::CancellationToken done);

// Everything the run task owns.
struct TurnRun {
  explicit TurnRun(db::DbPool business) : pool(std::move(business)) {}

  agent::runner::QueryRunner runner;
  agent::runner::RunnerConfig config;
  std::unique_ptr<agent::types::AgentContext> ctx;
  agent::memory::WorkingMemory memory;
  std::string user_message;  // as received, not the stored text
  std::string language;
  runtime::CancellationToken cancel;
  agent::runner::RunEvents events;
  runtime::CancellationToken bridge_done;
  std::shared_ptr<agent::cancel::ActiveCancelTokens> active;
  std::shared_ptr<SnapshotMap> snapshots;
  std::shared_ptr<ws::WsManager> hub;
  std::string model_name;
  std::string role_label;
  std::optional<std::uint64_t> context_window;
  // Tokens of the conversation's earlier model calls: the snapshot's session total
  // starts from them.
  std::uint64_t earlier_session_tokens = 0;
  std::string conversation_id;
  db::DbPool pool;
};

boost::asio::awaitable<void> run_turn(std::shared_ptr<TurnRun> turn);

// The snapshot of a finished run (no database access).
ContextWindowSnapshot turn_snapshot(const TurnRun& turn, std::int64_t at_ms);

}  // namespace nolva::api::chat
