#include "dispatch/types.hpp"

#include <array>
#include <cstdio>

#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

namespace {

template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kCategory{"message", "order",  "demand",
                                                    "review",  "system", "timer"};
constexpr std::array<std::string_view, 6> kCategoryDisplay{"Message", "Order",  "Demand",
                                                           "Review",  "System", "Timer"};
constexpr std::array<std::string_view, 5> kSource{"websocket", "poll", "timer", "system",
                                                  "internal"};
constexpr std::array<std::string_view, 5> kSourceDisplay{"Websocket", "Poll", "Timer", "System",
                                                         "Internal"};
constexpr std::array<std::string_view, 3> kPriority{"now", "next", "later"};
constexpr std::array<std::string_view, 3> kPriorityDisplay{"Now", "Next", "Later"};
constexpr std::array<std::string_view, 4> kLane{"business", "agent", "system", "user"};
constexpr std::array<std::string_view, 4> kLaneShort{"biz", "agent", "sys", "user"};
constexpr std::array<std::string_view, 4> kKind{"dispatch", "self_timer", "wakeup", "broadcast"};
constexpr std::array<std::string_view, 8> kRouteStatus{
    "Delivered",  "NoSubscriber",    "Filtered", "Debounced",
    "CooledDown", "ConcurrencyFull", "Fallback", "SystemHandled"};

}  // namespace

std::string_view json_text(DispatchCategory v) { return kCategory[static_cast<int>(v)]; }
std::string_view json_text(DispatchSource v) { return kSource[static_cast<int>(v)]; }
std::string_view json_text(DispatchPriority v) { return kPriority[static_cast<int>(v)]; }
std::string_view json_text(DispatchLane v) { return kLane[static_cast<int>(v)]; }
std::string_view json_text(AgentOriginKind v) { return kKind[static_cast<int>(v)]; }
std::string_view display_text(DispatchCategory v) { return kCategoryDisplay[static_cast<int>(v)]; }
std::string_view display_text(DispatchSource v) { return kSourceDisplay[static_cast<int>(v)]; }
std::string_view display_text(DispatchPriority v) { return kPriorityDisplay[static_cast<int>(v)]; }
std::string_view short_text(DispatchLane v) { return kLaneShort[static_cast<int>(v)]; }
std::string_view display_text(RouteStatus s) { return kRouteStatus[static_cast<int>(s)]; }

std::optional<DispatchCategory> parse_category(std::string_view t) {
  return find_text<DispatchCategory>(kCategory, t);
}
std::optional<DispatchSource> parse_source(std::string_view t) {
  return find_text<DispatchSource>(kSource, t);
}
std::optional<DispatchPriority> parse_priority(std::string_view t) {
  return find_text<DispatchPriority>(kPriority, t);
}
std::optional<DispatchLane> parse_lane(std::string_view t) {
  return find_text<DispatchLane>(kLane, t);
}
std::optional<AgentOriginKind> parse_agent_origin_kind(std::string_view t) {
  return find_text<AgentOriginKind>(kKind, t);
}

DispatchLane lane_of(DispatchSource source) {
  switch (source) {
    case DispatchSource::Websocket:
    case DispatchSource::Poll:
      return DispatchLane::Business;
    case DispatchSource::Timer:
    case DispatchSource::System:
      return DispatchLane::System;
    case DispatchSource::Internal:
      break;
  }
  return DispatchLane::Agent;
}

std::string new_dispatch_id() {
  // The low 64 bits of a v4 UUID are the last 16 hex digits of its text form.
  const std::string uuid = util::uuid_v4();
  std::string hex;
  hex.reserve(16);
  for (std::size_t i = uuid.size(); i-- > 0 && hex.size() < 16;) {
    if (uuid[i] != '-') hex.insert(hex.begin(), uuid[i]);
  }
  return "dsp_" + hex;
}

std::string infer_domain(std::string_view task_type) {
  const auto head = task_type.substr(0, task_type.find('.'));
  if (head == "message" || head == "order" || head == "demand" || head == "review") {
    return "nolvaai";
  }
  if (head == "shopify" || head == "browser") return std::string(head);
  return "core";
}

std::string default_trace_id() { return "trace_" + util::uuid_v4(); }

DispatchTask& DispatchTask::with_conversation(std::string conversation_id_) {
  conversation_id = std::move(conversation_id_);
  return *this;
}
DispatchTask& DispatchTask::with_data(bj::value data_) {
  data = std::move(data_);
  return *this;
}

const bj::value* data_member(const DispatchTask& task, std::string_view key) {
  if (!task.data.is_object()) return nullptr;
  return task.data.get_object().if_contains(key);
}

std::optional<std::string> data_string(const DispatchTask& task, std::string_view key) {
  const auto* v = data_member(task, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

DispatchTask make_task(std::string task_type, DispatchCategory category, DispatchSource source) {
  DispatchTask t;
  t.domain = infer_domain(task_type);
  t.id = new_dispatch_id();
  t.trace_id = t.id;
  t.timestamp = util::now_ms();
  t.task_type = std::move(task_type);
  t.category = category;
  t.source = source;
  t.priority = DispatchPriority::Next;
  t.lane = lane_of(source);
  t.origin = OriginExternal{source};
  return t;
}

DispatchTask from_agent(std::string agent_id, std::string task_type, DispatchCategory category,
                        AgentOriginKind kind) {
  auto t = make_task(std::move(task_type), category, DispatchSource::Internal);
  t.priority = DispatchPriority::Now;
  t.lane = DispatchLane::Agent;
  t.sender_agent_id = agent_id;
  t.origin = OriginAgent{std::move(agent_id), kind};
  return t;
}

DispatchTask from_user(std::string identity_id, std::string task_type, DispatchCategory category,
                       std::string channel) {
  auto t = make_task(std::move(task_type), category, DispatchSource::Internal);
  t.priority = DispatchPriority::Now;
  t.lane = DispatchLane::User;
  t.origin = OriginUser{std::move(identity_id), std::move(channel)};
  return t;
}

DispatchTask derived_from(const DispatchTask& parent, std::string task_type,
                          DispatchCategory category, DispatchSource source) {
  auto t = make_task(std::move(task_type), category, source);
  t.lane = parent.lane;
  t.trace_id = parent.trace_id;
  t.causation_id = parent.id;
  t.domain = parent.domain;
  t.task_id = parent.task_id;
  t.origin_conversation_id = parent.origin_conversation_id;
  return t;
}

namespace {

bj::value opt_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::object origin_json(const DispatchOrigin& origin) {
  bj::object o;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, OriginExternal>) {
          o["type"] = "external";
          o["source"] = json_text(v.source);
        } else if constexpr (std::is_same_v<V, OriginAgent>) {
          o["type"] = "agent";
          o["agent_id"] = v.agent_id;
          o["kind"] = json_text(v.kind);
        } else if constexpr (std::is_same_v<V, OriginSystem>) {
          o["type"] = "system";
        } else {
          o["type"] = "user";
          o["identity_id"] = v.identity_id;
          o["channel"] = v.channel;
        }
      },
      origin);
  return o;
}

}  // namespace

bj::object to_json(const DispatchTask& t) {
  bj::object o;
  o["id"] = t.id;
  o["task_type"] = t.task_type;
  o["category"] = json_text(t.category);
  o["source"] = json_text(t.source);
  o["priority"] = json_text(t.priority);
  o["timestamp"] = t.timestamp;
  o["data"] = t.data;
  o["conversation_id"] = opt_text(t.conversation_id);
  o["order_id"] = opt_text(t.order_id);
  o["sender_agent_id"] = opt_text(t.sender_agent_id);
  if (t.correlation_id) o["correlation_id"] = *t.correlation_id;
  o["lane"] = json_text(t.lane);
  o["domain"] = t.domain;
  o["origin"] = origin_json(t.origin);
  o["trace_id"] = t.trace_id;
  if (t.causation_id) o["causation_id"] = *t.causation_id;
  if (t.scheduled_for) o["scheduled_for"] = *t.scheduled_for;
  if (!t.linked_dispatch_ids.empty()) {
    bj::array links;
    for (const auto& id : t.linked_dispatch_ids) links.emplace_back(id);
    o["linked_dispatch_ids"] = std::move(links);
  }
  if (t.targeted_agent) o["targeted_agent"] = *t.targeted_agent;
  if (t.task_id) o["task_id"] = *t.task_id;
  if (t.origin_conversation_id) o["origin_conversation_id"] = *t.origin_conversation_id;
  if (t.plan_step_id) o["plan_step_id"] = *t.plan_step_id;
  if (t.trigger_meta) {
    o["trigger_meta"] = bj::object{{"id", t.trigger_meta->id}, {"label", t.trigger_meta->label}};
  }
  return o;
}

std::string to_json_text(const DispatchTask& task) { return util::json::dump(to_json(task)); }

namespace {

// A strict reader over one object: exact keys, repeated keys refused.
class ObjectReader {
 public:
  ObjectReader(const bj::object& obj, const util::json::DuplicateKeys* dups)
      : obj_(obj), dups_(dups) {}

  std::optional<std::string> check_duplicates() const {
    if (!dups_) return std::nullopt;
    for (const auto& kv : obj_) {
      if (dups_->repeated(obj_, kv.key())) {
        return "duplicate field `" + std::string(kv.key()) + "`";
      }
    }
    return std::nullopt;
  }
  const bj::value* find(std::string_view key) const { return obj_.if_contains(key); }

 private:
  const bj::object& obj_;
  const util::json::DuplicateKeys* dups_;
};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

struct Fail {
  std::string message;
};

std::string req_string(const ObjectReader& r, std::string_view key) {
  const auto* v = r.find(key);
  if (!v) throw Fail{missing(key)};
  if (!v->is_string()) throw Fail{invalid(key, "a string")};
  return std::string(v->get_string());
}

std::optional<std::string> opt_string(const ObjectReader& r, std::string_view key) {
  const auto* v = r.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Fail{invalid(key, "a string")};
  return std::string(v->get_string());
}

std::optional<int64_t> opt_int(const ObjectReader& r, std::string_view key) {
  const auto* v = r.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  throw Fail{invalid(key, "i64")};
}

template <class E>
E req_enum(const ObjectReader& r, std::string_view key,
           std::optional<E> (*parse)(std::string_view)) {
  const auto s = req_string(r, key);
  auto e = parse(s);
  if (!e) throw Fail{"unknown variant `" + s + "` for `" + std::string(key) + "`"};
  return *e;
}

DispatchOrigin read_origin(const bj::value& v, const util::json::DuplicateKeys* dups) {
  if (!v.is_object()) throw Fail{invalid("origin", "an object")};
  ObjectReader r(v.get_object(), dups);
  if (auto d = r.check_duplicates()) throw Fail{*d};
  const auto type = req_string(r, "type");
  if (type == "external") return OriginExternal{req_enum(r, "source", parse_source)};
  if (type == "agent") {
    auto agent = req_string(r, "agent_id");
    return OriginAgent{std::move(agent), req_enum(r, "kind", parse_agent_origin_kind)};
  }
  if (type == "system") return OriginSystem{};
  if (type == "user") {
    auto identity = req_string(r, "identity_id");
    return OriginUser{std::move(identity), req_string(r, "channel")};
  }
  throw Fail{"unknown variant `" + type +
             "`, expected one of `external`, `agent`, `system`, `user`"};
}

DispatchTask read_task(const bj::value& v, const util::json::DuplicateKeys* dups) {
  if (!v.is_object()) throw Fail{"invalid type: expected struct DispatchTask"};
  ObjectReader r(v.get_object(), dups);
  if (auto d = r.check_duplicates()) throw Fail{*d};
  // The required keys are reported in this order when several are missing.
  for (std::string_view key :
       {"id", "task_type", "category", "source", "priority", "timestamp", "data"}) {
    if (!r.find(key)) throw Fail{missing(key)};
  }
  DispatchTask t;
  t.id = req_string(r, "id");
  t.task_type = req_string(r, "task_type");
  t.category = req_enum(r, "category", parse_category);
  t.source = req_enum(r, "source", parse_source);
  t.priority = req_enum(r, "priority", parse_priority);
  auto ts = opt_int(r, "timestamp");
  if (!ts) throw Fail{invalid("timestamp", "i64")};
  t.timestamp = *ts;
  t.data = *r.find("data");
  t.conversation_id = opt_string(r, "conversation_id");
  t.order_id = opt_string(r, "order_id");
  t.sender_agent_id = opt_string(r, "sender_agent_id");
  t.correlation_id = opt_string(r, "correlation_id");
  t.lane = r.find("lane") ? req_enum(r, "lane", parse_lane) : DispatchLane::Business;
  t.domain = r.find("domain") ? req_string(r, "domain") : std::string("core");
  t.origin = r.find("origin") ? read_origin(*r.find("origin"), dups)
                              : DispatchOrigin{OriginExternal{DispatchSource::Internal}};
  t.trace_id = r.find("trace_id") ? req_string(r, "trace_id") : default_trace_id();
  t.causation_id = opt_string(r, "causation_id");
  t.scheduled_for = opt_int(r, "scheduled_for");
  if (const auto* links = r.find("linked_dispatch_ids")) {
    if (!links->is_array()) throw Fail{invalid("linked_dispatch_ids", "a sequence")};
    for (const auto& l : links->get_array()) {
      if (!l.is_string()) throw Fail{invalid("linked_dispatch_ids", "a string")};
      t.linked_dispatch_ids.emplace_back(l.get_string());
    }
  }
  t.targeted_agent = opt_string(r, "targeted_agent");
  t.task_id = opt_string(r, "task_id");
  t.origin_conversation_id = opt_string(r, "origin_conversation_id");
  t.plan_step_id = opt_string(r, "plan_step_id");
  if (const auto* meta = r.find("trigger_meta"); meta && !meta->is_null()) {
    if (!meta->is_object()) throw Fail{invalid("trigger_meta", "an object")};
    ObjectReader m(meta->get_object(), dups);
    if (auto d = m.check_duplicates()) throw Fail{*d};
    auto id = req_string(m, "id");
    t.trigger_meta = TriggerMeta{std::move(id), req_string(m, "label")};
  }
  return t;
}

}  // namespace

std::expected<DispatchTask, std::string> task_from_json(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  try {
    return read_task(doc->value, doc->duplicates.get());
  } catch (const Fail& f) {
    return std::unexpected(f.message);
  }
}

std::expected<DispatchTask, std::string> task_from_value(const bj::value& value) {
  try {
    return read_task(value, nullptr);
  } catch (const Fail& f) {
    return std::unexpected(f.message);
  }
}

}  // namespace nolva::dispatch
