#pragma once

// The unit of routed work: DispatchTask, its enumerations and its JSON form.
//
// A task is a plain value. Producers create it through the constructors (make_task,
// from_agent, from_user, derived_from) and then set the remaining public fields.
// The JSON text written by to_json_text is what the queue stores in
// dispatch_queue.payload; task_from_json reads it back strictly (exact snake_case keys,
// repeated keys refused, unknown keys skipped).

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolva::dispatch {

enum class DispatchCategory : uint8_t { Message, Order, Demand, Review, System, Timer };
enum class DispatchSource : uint8_t { Websocket, Poll, Timer, System, Internal };
enum class DispatchPriority : uint8_t { Now, Next, Later };
enum class DispatchLane : uint8_t { Business, Agent, System, User };
enum class AgentOriginKind : uint8_t { Dispatch, SelfTimer, Wakeup, Broadcast };

// JSON texts ("message", "websocket", "now", "business", "self_timer").
std::string_view json_text(DispatchCategory v);
std::string_view json_text(DispatchSource v);
std::string_view json_text(DispatchPriority v);
std::string_view json_text(DispatchLane v);
std::string_view json_text(AgentOriginKind v);
// Display texts ("Message", "Websocket", "Now").
std::string_view display_text(DispatchCategory v);
std::string_view display_text(DispatchSource v);
std::string_view display_text(DispatchPriority v);
// The event log's short lane form: "biz", "agent", "sys", "user".
std::string_view short_text(DispatchLane v);

// Exact, case-sensitive JSON texts only.
std::optional<DispatchCategory> parse_category(std::string_view text);
std::optional<DispatchSource> parse_source(std::string_view text);
std::optional<DispatchPriority> parse_priority(std::string_view text);
std::optional<DispatchLane> parse_lane(std::string_view text);
std::optional<AgentOriginKind> parse_agent_origin_kind(std::string_view text);

// The lane a source puts its tasks on: websocket/poll business, timer/system system,
// internal agent.
DispatchLane lane_of(DispatchSource source);

struct OriginExternal {
  DispatchSource source = DispatchSource::Internal;
  bool operator==(const OriginExternal&) const = default;
};
struct OriginAgent {
  std::string agent_id;
  AgentOriginKind kind = AgentOriginKind::Dispatch;
  bool operator==(const OriginAgent&) const = default;
};
struct OriginSystem {
  bool operator==(const OriginSystem&) const = default;
};
struct OriginUser {
  std::string identity_id;
  std::string channel;
  bool operator==(const OriginUser&) const = default;
};
using DispatchOrigin = std::variant<OriginExternal, OriginAgent, OriginSystem, OriginUser>;

struct TriggerMeta {
  std::string id;
  std::string label;
  bool operator==(const TriggerMeta&) const = default;
};

struct DispatchTask {
  std::string id;
  std::string task_type;
  DispatchCategory category = DispatchCategory::System;
  DispatchSource source = DispatchSource::Internal;
  DispatchPriority priority = DispatchPriority::Next;
  int64_t timestamp = 0;
  boost::json::value data;
  std::optional<std::string> conversation_id;
  std::optional<std::string> order_id;
  std::optional<std::string> sender_agent_id;
  std::optional<std::string> correlation_id;
  DispatchLane lane = DispatchLane::Business;
  std::string domain = "core";
  DispatchOrigin origin;
  std::string trace_id;
  std::optional<std::string> causation_id;
  std::optional<int64_t> scheduled_for;
  std::vector<std::string> linked_dispatch_ids;
  std::optional<std::string> targeted_agent;
  std::optional<std::string> task_id;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> plan_step_id;
  std::optional<TriggerMeta> trigger_meta;

  bool operator==(const DispatchTask&) const = default;

  DispatchTask& with_conversation(std::string conversation_id_);
  DispatchTask& with_data(boost::json::value data_);
};

// The member `key` of the task's data, when the data is an object that has it.
const boost::json::value* data_member(const DispatchTask& task, std::string_view key);
// The same member when it is a JSON string.
std::optional<std::string> data_string(const DispatchTask& task, std::string_view key);

// A fresh task: new id (also its trace id), now, priority next, lane from the source,
// external origin with that source, domain from the task type, null data.
DispatchTask make_task(std::string task_type, DispatchCategory category, DispatchSource source);
// From an agent: source internal, priority now, lane agent, sender = the agent.
DispatchTask from_agent(std::string agent_id, std::string task_type, DispatchCategory category,
                        AgentOriginKind kind);
// From a user: source internal, priority now, lane user.
DispatchTask from_user(std::string identity_id, std::string task_type, DispatchCategory category,
                       std::string channel);
// A follow-up of `parent`: same trace, caused by the parent, parent's lane, domain,
// task id and origin conversation.
DispatchTask derived_from(const DispatchTask& parent, std::string task_type,
                          DispatchCategory category, DispatchSource source);

// "dsp_" + 16 lower-case hex digits: the low 64 bits of a fresh v4 UUID.
std::string new_dispatch_id();
// "message", "order", "demand", "review" → "nolvaai"; "shopify"; "browser"; else "core".
std::string infer_domain(std::string_view task_type);
// "trace_" + a fresh v4 UUID.
std::string default_trace_id();

boost::json::object to_json(const DispatchTask& task);
std::string to_json_text(const DispatchTask& task);
// The reader's message on failure ("missing field `id`", "duplicate field `lane`", …).
std::expected<DispatchTask, std::string> task_from_json(std::string_view text);
std::expected<DispatchTask, std::string> task_from_value(const boost::json::value& value);

// The outcome of routing one task.
enum class RouteStatus : uint8_t {
  Delivered,
  NoSubscriber,
  Filtered,
  Debounced,
  CooledDown,
  ConcurrencyFull,
  Fallback,
  SystemHandled
};
// The variant name ("Delivered", "NoSubscriber", …).
std::string_view display_text(RouteStatus s);

}  // namespace nolva::dispatch
