#include "dispatch/tracker.hpp"

#include "dispatch/events.hpp"
#include "log/logging.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

std::string truncate(std::string_view text, std::size_t max_chars) {
  return util::truncate_chars(text, max_chars);
}

std::string_view routed_state(RouteStatus s) {
  switch (s) {
    case RouteStatus::Delivered:
    case RouteStatus::SystemHandled:
      return "routed";
    case RouteStatus::NoSubscriber:
      return "no_subscriber";
    case RouteStatus::Filtered:
      return "filtered";
    case RouteStatus::Debounced:
      return "debounced";
    case RouteStatus::CooledDown:
    case RouteStatus::ConcurrencyFull:
    case RouteStatus::Fallback:
      break;
  }
  return "rejected";
}

namespace {

bj::object trigger_source(const DispatchTask& task) {
  bj::object o;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, OriginExternal>) {
          o["source"] = "external";
          o["via"] = display_text(v.source);
        } else if constexpr (std::is_same_v<V, OriginAgent>) {
          static constexpr std::string_view kSources[] = {"agent_dispatch", "agent_schedule",
                                                          "agent_wakeup", "agent_broadcast"};
          o["source"] = kSources[static_cast<int>(v.kind)];
          o["by"] = v.agent_id;
        } else if constexpr (std::is_same_v<V, OriginSystem>) {
          o["source"] = "system";
        } else {
          o["source"] = "user";
          o["channel"] = v.channel;
        }
      },
      task.origin);
  if (task.trigger_meta) {
    o["id"] = task.trigger_meta->id;
    o["spec_label"] = task.trigger_meta->label;
  }
  return o;
}

// Adds the task's data hints, origin conversation and trigger source to the detail.
std::optional<bj::value> enrich(const DispatchTask& task, std::optional<bj::value> detail) {
  const bool object_detail = !detail || detail->is_object();
  if (!object_detail) return detail;  // a caller's non-object detail is stored as it is
  auto obj = [&]() -> bj::object& {
    if (!detail) detail = bj::object{};
    return detail->as_object();
  };
  if (task.data.is_object()) {
    const auto& data = task.data.get_object();
    auto& o = obj();
    for (std::string_view key : {"intent", "url", "start_url", "site_map_id", "template_id"}) {
      if (const auto* v = data.if_contains(key)) o["_" + std::string(key)] = *v;
    }
    for (std::string_view key : {"description", "instruction", "instructions"}) {
      if (const auto* v = data.if_contains(key); v && v->is_string()) {
        o["_" + std::string(key)] = truncate(v->get_string(), 200);
      }
    }
  }
  if (task.origin_conversation_id) obj()["_origin_conversation_id"] = *task.origin_conversation_id;
  obj()["_trigger_source"] = trigger_source(task);
  return detail;
}

}  // namespace

void DispatchTracker::record(const DispatchTask& task, std::string_view state,
                             std::optional<std::string> agent_id,
                             std::optional<bj::value> detail) const {
  events::DispatchEvent e;
  e.dispatch_id = task.id;
  e.trace_id = task.trace_id;
  e.causation_id = task.causation_id;
  e.ts_ms = util::now_ms();
  e.state = std::string(state);
  e.agent_id = std::move(agent_id);
  e.domain = task.domain;
  e.lane = std::string(short_text(task.lane));
  e.task_kind = task.task_type;
  e.detail = enrich(task, std::move(detail));
  try {
    auto conn = queue_.get();
    events::append(*conn, e);
  } catch (const std::exception& err) {
    logging::get("dispatch::tracker")
        ->warn("DispatchTracker: failed to persist task_event dispatch_id={} state={} error={}",
               e.dispatch_id, e.state, err.what());
  }
  if (hub_) {
    hub_->broadcast("global", ws::WsMessage::of("DispatchLifecycle", events::to_json(e, true)));
  }
}

void DispatchTracker::created(const DispatchTask& task) const {
  record(task, "created", std::nullopt,
         bj::object{{"source", display_text(task.source)},
                    {"category", display_text(task.category)},
                    {"priority", display_text(task.priority)}});
}

void DispatchTracker::routed(const DispatchTask& task, RouteStatus status,
                             const std::vector<std::string>& matched) const {
  bj::array agents;
  for (const auto& a : matched) agents.emplace_back(a);
  record(task, routed_state(status), std::nullopt,
         bj::object{{"route_status", display_text(status)}, {"matched_agents", std::move(agents)}});
}

void DispatchTracker::claimed(const DispatchTask& task, const std::string& agent_id,
                              int64_t lease_until, int64_t attempt) const {
  record(task, "claimed", agent_id,
         bj::object{{"lease_until", lease_until}, {"attempt", attempt}});
}

void DispatchTracker::done(const DispatchTask& task, const std::string& agent_id,
                           std::string_view summary, int64_t elapsed_ms) const {
  record(task, "done", agent_id,
         bj::object{{"summary", truncate(summary, 240)}, {"elapsed_ms", elapsed_ms}});
}

void DispatchTracker::failed(const DispatchTask& task, const std::string& agent_id,
                             std::string_view error, int64_t elapsed_ms) const {
  record(task, "failed", agent_id,
         bj::object{{"error", truncate(error, 480)}, {"elapsed_ms", elapsed_ms}});
}

void DispatchTracker::forked(const DispatchTask& task, const std::vector<std::string>& children,
                             std::string_view strategy) const {
  bj::array ids;
  for (const auto& c : children) ids.emplace_back(c);
  record(task, "forked", std::nullopt,
         bj::object{{"strategy", strategy}, {"children", std::move(ids)}, {"fork_mode", "parallel"}});
}

void DispatchTracker::rejected(const DispatchTask& task, std::string_view gate,
                               std::string_view reason) const {
  record(task, "rejected", std::nullopt, bj::object{{"gate", gate}, {"reason", reason}});
}

void DispatchTracker::cancelled(const DispatchTask& task, const std::string& agent_id,
                                std::string_view reason) const {
  record(task, "cancelled", agent_id, bj::object{{"reason", reason}});
}

void DispatchTracker::delivered_to_inbox(const DispatchTask& task, std::string_view gate,
                                         std::string_view reason,
                                         std::optional<std::string> inbox_id) const {
  bj::object d{{"gate", gate}, {"reason", reason}};
  if (inbox_id) d["inbox_id"] = *inbox_id;
  record(task, "inbox", std::nullopt, std::move(d));
}

}  // namespace nolva::dispatch
