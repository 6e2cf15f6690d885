#include "sink/traits.hpp"

#include <fmt/format.h>

#include <mutex>

#include "util/json.hpp"

namespace nolva::sink {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTriggers[] = {"route", "done", "failed", "cancelled"};
constexpr std::string_view kCriticality[] = {"BestEffort", "Important", "Critical"};

const bj::value* member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.get_object().find(key);
  return it == v.get_object().end() ? nullptr : &it->value();
}

std::optional<std::string> nonempty_string(const bj::value* v) {
  if (v && v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
  return std::nullopt;
}

// The log sink is named after the info-level call of the logging facility.
constexpr std::string_view kLogCall = "tracing::info";

std::map<std::string, bj::value, std::less<>> build_schemas() {
  auto parse = [](std::string_view text) { return util::json::parse(text)->value; };
  std::map<std::string, bj::value, std::less<>> out;
  out["kb_sink"] = parse(R"({"type":"object","description":"Projected fields fan out into kb_sink_documents. `url` is the only strictly required field; the rest are filled in from heuristics or left null.","properties":{"url":{"type":"string","format":"uri"},"title":{"type":["string","null"]},"content":{"type":["string","null"]},"extracted_text":{"type":["string","null"]},"fetched_at":{"type":["integer","null"],"description":"Unix epoch ms; decision 16 — original event time"}},"required":["url"],"additionalProperties":true})");
  out["entity_sink"] = parse(R"({"type":"object","description":"Projected fields fan out into entities. All keys optional; absent payload_json defaults to the entire projection. An array payload_json (or a single array field wrapping the batch) is fanned out — one entity row per element.","properties":{"payload_json":{"type":["object","array"]},"instance_id":{"type":["string","null"]},"source_event_id":{"type":["string","null"]}},"additionalProperties":true})");
  out["event_sink"] = parse(R"({"type":"object","description":"Projected fields fan out into inbox_items. All keys optional; absent keys are derived from heuristics.","properties":{"title":{"type":"string"},"summary":{"type":["string","null"]},"renderer_hint":{"type":["string","null"]},"priority":{"type":"integer","minimum":0,"maximum":2},"payload_json":{"type":"object"}},"additionalProperties":true})");
  out["aggregator_sink"] = parse(R"({"type":"object","description":"Project payload.group_id (required) and optionally max_pages / timeout_ms onto the aggregator. Other fields are accumulated as-is.","properties":{"group_id":{"type":"string","description":"Bucket key — events with same group_id collected together."},"max_pages":{"type":["integer","null"],"minimum":1,"maximum":200},"timeout_ms":{"type":["integer","null"],"minimum":1000,"maximum":600000}},"required":["group_id"],"additionalProperties":true})");
  bj::object message_props;
  for (auto name : {"id", "conversation_id", "sender_agent_id", "sender_name", "content", "message_type", "source", "created_at"})
    message_props[name] = bj::object{{"type", bj::array{"string", "null"}}};
  message_props["payload_json"] = bj::object{{"type", bj::array{"object", "null"}}};
  out["message_sink"] = bj::object{
      {"type", "object"},
      {"description",
       "Projected fields fan out into conversation_messages + conversations. All keys optional — the sink falls "
       "back to a polymorphic parse of `payload_json` (ActionQueueItem | PlatformWsEvent) when the projected fields "
       "are missing."},
      {"properties", std::move(message_props)},
      {"additionalProperties", true}};
  out["log_sink"] = bj::object{
      {"type", "object"},
      {"description", fmt::format("log_sink accepts any object; payload is serialized to {}!", kLogCall)}};
  out["noop_sink"] = bj::object{{"type", "object"}};
  return out;
}

}  // namespace

std::string_view as_str(SinkTrigger t) { return kTriggers[static_cast<int>(t)]; }
std::string_view as_str(Criticality c) { return kCriticality[static_cast<int>(c)]; }

std::expected<SinkTrigger, std::string> trigger_from_json(const bj::value& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.get_string();
  } else if (v.is_object() && v.get_object().size() == 1 && v.get_object().begin()->value().is_null()) {
    name = v.get_object().begin()->key();
  } else {
    return std::unexpected(std::string("invalid type: expected enum SinkTrigger"));
  }
  for (int i = 0; i < 4; ++i)
    if (kTriggers[i] == name) return static_cast<SinkTrigger>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `route`, `done`, `failed`, `cancelled`", name));
}

std::optional<std::string> Sink::partition_key(const bj::value&) const { return std::nullopt; }

std::string as_compact(const Actor& actor) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ActorAgent>) return "agent:" + a.id;
        if constexpr (std::is_same_v<T, ActorMcp>) return "mcp:" + a.server + (a.tool ? "/" + *a.tool : "");
        if constexpr (std::is_same_v<T, ActorApi>) return "api:" + a.key;
        if constexpr (std::is_same_v<T, ActorAdmin>) return "admin:" + a.id;
        return "system";
      },
      actor);
}

std::string RegistryError::debug_text() const {
  return fmt::format("{}(\"{}\")", kind == Kind::Duplicate ? "Duplicate" : "NotFound", id);
}

std::expected<void, RegistryError> SinkRegistry::add(std::shared_ptr<Sink> sink) {
  std::string id(sink->id());
  if (sinks_.contains(id)) return std::unexpected(RegistryError{RegistryError::Kind::Duplicate, id});
  sinks_.emplace(std::move(id), std::move(sink));
  return {};
}

std::shared_ptr<Sink> SinkRegistry::get(std::string_view id) const {
  auto it = sinks_.find(id);
  return it == sinks_.end() ? nullptr : it->second;
}

std::vector<std::string> SinkRegistry::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : sinks_) out.push_back(id);
  return out;
}

std::optional<std::string> SinkRegistry::version(std::string_view id) const {
  auto s = get(id);
  if (!s) return std::nullopt;
  return std::string(s->version());
}

const std::vector<BuiltinIdentity>& builtin_identities() {
  static const std::vector<BuiltinIdentity> ids = {
      {"event_sink", "事件中心 (Event Center)", Criticality::Critical},
      {"message_sink", "聊天消息 (Chat Message)", Criticality::Critical},
      {"kb_sink", "知识库 (Knowledge Base)", Criticality::Important},
      {"log_sink", "Log (tracing::info)", Criticality::BestEffort},
      {"noop_sink", "No-op (drop)", Criticality::BestEffort},
      {"entity_sink", "数据库 (Entity Store)", Criticality::Important},
      {"aggregator_sink", "聚合器 (Aggregator)", Criticality::Important},
  };
  return ids;
}

std::optional<std::string> builtin_partition_key(std::string_view sink_id, const bj::value& payload) {
  if (sink_id == "message_sink") {
    if (auto key = nonempty_string(member(payload, "conversation_id"))) return key;
    const auto* inner = member(payload, "payload_json");
    if (inner && inner->is_object()) return nonempty_string(member(*inner, "conversation_id"));
    return std::nullopt;
  }
  if (sink_id == "kb_sink") return nonempty_string(member(payload, "url"));
  if (sink_id == "entity_sink") {
    const auto* p = member(payload, "__partition");
    if (p && p->is_string()) return std::string(p->get_string());
    return std::nullopt;
  }
  if (sink_id == "aggregator_sink") return nonempty_string(member(payload, "group_id"));
  return std::nullopt;
}

const bj::value& builtin_target_schema(std::string_view sink_id) {
  static const auto schemas = build_schemas();
  static const bj::value empty = bj::object{{"type", "object"}};
  auto it = schemas.find(sink_id);
  return it == schemas.end() ? empty : it->second;
}

}  // namespace nolva::sink
