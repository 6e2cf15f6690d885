#pragma once

// The event stream of one agent run. Events are plain values copied to every
// subscriber; their JSON form (an object whose first key is "type", followed by the
// fields under camelCase keys in declaration order) goes to the front-end and, as
// text, to storage.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/broadcast.hpp"

namespace nolva::agent::message {

struct ContentDelta {
  std::string delta;
};
struct Content {
  std::string text;
};
struct ContentReplace {
  std::string text;
};
struct Thinking {
  std::string text;
};
struct ReasoningDelta {
  std::string delta;
};
struct ToolCallStart {
  std::string call_id;
  std::string tool_name;
  boost::json::value args;
};
struct ToolCallResult {
  std::string call_id;
  std::string tool_name;
  std::string output;
  std::uint64_t duration_ms = 0;  // 0: unknown
};
struct ApprovalRequired {
  std::string call_id;
  std::string tool_name;
  boost::json::value args;
  std::string permission;
};
struct StatusChange {
  std::string status;
};
struct TurnProgress {
  std::uint64_t turn = 0;  // counted from 1
  std::uint64_t max_turns = 0;
  std::string current_activity;
};
struct NarrationStuck {
  std::string snippet;
  std::string trigger_keyword;
};
struct Error {
  std::string message;
  bool recoverable = false;
};
struct SystemNotification {
  std::string message;
};

using AgentMessageVariant =
    std::variant<ContentDelta, Content, ContentReplace, Thinking, ReasoningDelta, ToolCallStart,
                 ToolCallResult, ApprovalRequired, StatusChange, TurnProgress, NarrationStuck,
                 Error, SystemNotification>;

struct AgentMessage {
  AgentMessageVariant event;

  // Holds copies of its arguments.
  static AgentMessage tool_call_start(std::string_view call_id, std::string_view tool_name,
                                      const boost::json::value& args);
  // "durationMs" 0; a producer that knows the duration builds ToolCallResult itself.
  static AgentMessage tool_call_result(std::string_view call_id, std::string_view tool_name,
                                       std::string_view output);

  // "content_delta", "tool_call_result", …
  std::string_view type() const;
  boost::json::object to_json() const;
  std::string to_json_text() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&event);
  }
};

// The item of a resident agent's channel: the event and the dispatched task whose
// run produced it.
struct AgentMessageEnvelope {
  std::optional<std::string> task_id;
  AgentMessage message;
};

// The channel of one run: capacity 256 for chat, dispatched and scheduled runs, 32 for
// memory extraction. Subscribers attach before the run starts (nothing is replayed); one
// that falls more than the capacity behind is told how many events it lost.
using RunChannel = runtime::Broadcast<AgentMessage>;
// A resident agent's channel (capacity 128), fed by the fan-in of its runs.
using AgentChannel = runtime::Broadcast<AgentMessageEnvelope>;

inline constexpr std::size_t kRunChannelCapacity = 256;
inline constexpr std::size_t kExtractionChannelCapacity = 32;
inline constexpr std::size_t kAgentChannelCapacity = 128;

// Publishing never waits and never fails the run: without subscribers the event is
// simply dropped.
inline void publish(const RunChannel& channel, AgentMessage message) {
  channel.send(std::move(message));
}

}  // namespace nolva::agent::message

namespace nolva::agent::notification {

enum class NotificationPriority : std::uint8_t { Now, Next, Later };

// "now", "next", "later".
std::string_view priority_name(NotificationPriority p);

struct AgentNotification {
  std::string title;
  std::string body;
  NotificationPriority priority = NotificationPriority::Next;
};

}  // namespace nolva::agent::notification
