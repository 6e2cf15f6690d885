#include "inbox/catalog/bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::inbox::catalog {

namespace bj = boost::json;

namespace {

const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::expected<std::string, std::string> required_text(const bj::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return std::unexpected(util::json::invalid_type(*v, "a string"));
  return std::string(v->get_string());
}

std::expected<int64_t, std::string> required_i64(const bj::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get_uint64());
  return std::unexpected(util::json::invalid_type(*v, "i64"));
}

bj::object error_json(const BindingError& e) { return bj::object{{"message", e.message}, {"kind", e.kind}, {"at", e.at}}; }

}  // namespace

bool is_system_actor(std::string_view actor) { return actor.starts_with("system:"); }

bj::object to_json(const SinkBinding& b) {
  bj::object o;
  o["sink_id"] = b.sink_id;
  o["sink_version"] = b.sink_version;
  o["mapping"] = sink::mapping::to_json(b.mapping);
  bj::array triggers;
  for (auto t : b.trigger) triggers.emplace_back(sink::as_str(t));
  o["trigger"] = std::move(triggers);
  o["enabled"] = b.enabled;
  o["consecutive_failures"] = b.consecutive_failures;
  if (b.last_error) o["last_error"] = error_json(*b.last_error);
  if (b.last_success_at) o["last_success_at"] = *b.last_success_at;
  if (b.condition) o["condition"] = *b.condition;
  o["created_by"] = b.created_by;
  o["created_at"] = b.created_at;
  o["updated_by"] = b.updated_by;
  o["updated_at"] = b.updated_at;
  return o;
}

std::expected<SinkBinding, std::string> binding_from_json(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "struct SinkBinding"));
  const auto& o = v.get_object();
  SinkBinding b;
  auto text = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
    auto t = required_text(o, key);
    if (!t) return t.error();
    out = std::move(*t);
    return std::nullopt;
  };
  auto integer = [&](std::string_view key, int64_t& out) -> std::optional<std::string> {
    auto t = required_i64(o, key);
    if (!t) return t.error();
    out = *t;
    return std::nullopt;
  };
  if (auto e = text("sink_id", b.sink_id)) return std::unexpected(*e);
  if (auto e = text("sink_version", b.sink_version)) return std::unexpected(*e);
  if (const auto* m = member(o, "mapping")) {
    auto mapping = sink::mapping::mapping_from_json(*m);
    if (!mapping) return std::unexpected(mapping.error());
    b.mapping = std::move(*mapping);
  }
  const auto* triggers = member(o, "trigger");
  if (!triggers) return std::unexpected(std::string("missing field `trigger`"));
  if (!triggers->is_array()) return std::unexpected(util::json::invalid_type(*triggers, "a sequence"));
  for (const auto& t : triggers->get_array()) {
    auto trigger = sink::trigger_from_json(t);
    if (!trigger) return std::unexpected(trigger.error());
    b.trigger.push_back(*trigger);
  }
  if (const auto* e = member(o, "enabled")) {
    if (!e->is_bool()) return std::unexpected(util::json::invalid_type(*e, "a boolean"));
    b.enabled = e->get_bool();
  }
  if (const auto* c = member(o, "consecutive_failures")) {
    if (!(c->is_uint64() || (c->is_int64() && c->get_int64() >= 0)) ||
        c->to_number<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return std::unexpected(util::json::invalid_type(*c, "u32"));
    b.consecutive_failures = static_cast<uint32_t>(c->to_number<uint64_t>());
  }
  if (const auto* e = member(o, "last_error"); e && !e->is_null()) {
    if (!e->is_object()) return std::unexpected(util::json::invalid_type(*e, "struct BindingError"));
    BindingError err;
    auto msg = required_text(e->get_object(), "message");
    if (!msg) return std::unexpected(msg.error());
    auto kind = required_text(e->get_object(), "kind");
    if (!kind) return std::unexpected(kind.error());
    auto at = required_i64(e->get_object(), "at");
    if (!at) return std::unexpected(at.error());
    b.last_error = BindingError{std::move(*msg), std::move(*kind), *at};
  }
  if (const auto* s = member(o, "last_success_at"); s && !s->is_null()) {
    auto at = required_i64(o, "last_success_at");
    if (!at) return std::unexpected(at.error());
    b.last_success_at = *at;
  }
  if (const auto* c = member(o, "condition"); c && !c->is_null()) b.condition = *c;
  if (auto e = text("created_by", b.created_by)) return std::unexpected(*e);
  if (auto e = integer("created_at", b.created_at)) return std::unexpected(*e);
  if (auto e = text("updated_by", b.updated_by)) return std::unexpected(*e);
  if (auto e = integer("updated_at", b.updated_at)) return std::unexpected(*e);
  return b;
}

std::expected<std::vector<SinkBinding>, std::string> decode_bindings(std::string_view text) {
  std::vector<SinkBinding> out;
  if (text.empty()) return out;
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->value.is_array()) return std::unexpected(util::json::invalid_type(doc->value, "a sequence"));
  for (const auto& element : doc->value.get_array()) {
    if (element.is_object()) {
      for (const auto& kv : element.get_object())
        if (doc->duplicates->repeated(element.get_object(), kv.key()))
          return std::unexpected(fmt::format("duplicate field `{}`", std::string_view(kv.key())));
    }
    auto b = binding_from_json(element);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::vector<SinkBinding> parse_bindings(std::string_view event_type, std::string_view text) {
  auto list = decode_bindings(text);
  if (list) return std::move(*list);
  logging::get("inbox::catalog")
      ->warn("event_catalog.sink_bindings: malformed JSON, treating as [] event_type={} error={} raw={}", event_type,
             list.error(), text);
  return {};
}

std::string serialize_bindings(const std::vector<SinkBinding>& list) {
  std::vector<const SinkBinding*> sorted;
  for (const auto& b : list) sorted.push_back(&b);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->sink_id < b->sink_id; });
  bj::array out;
  for (const auto* b : sorted) out.push_back(to_json(*b));
  return util::json::dump(out);
}

bool apply_upsert(std::vector<SinkBinding>& list, UpsertSinkBinding u, const std::string& actor, int64_t now_ms) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SinkBinding& b) { return b.sink_id == u.sink_id; });
  if (it != list.end()) {
    it->sink_version = std::move(u.sink_version);
    it->mapping = std::move(u.mapping);
    it->trigger = std::move(u.trigger);
    if (u.enabled) it->enabled = *u.enabled;
    it->updated_by = actor;
    it->updated_at = now_ms;
    return true;
  }
  SinkBinding b;
  b.sink_id = std::move(u.sink_id);
  b.sink_version = std::move(u.sink_version);
  b.mapping = std::move(u.mapping);
  b.trigger = std::move(u.trigger);
  b.enabled = u.enabled.value_or(true);
  b.created_by = b.updated_by = actor;
  b.created_at = b.updated_at = now_ms;
  list.push_back(std::move(b));
  return false;
}

bool apply_delivery_outcome(std::vector<SinkBinding>& list, std::string_view sink_id, DeliveryOutcomeRecord outcome,
                            const std::string& actor, int64_t now_ms) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SinkBinding& b) { return b.sink_id == sink_id; });
  if (it == list.end()) return false;
  if (std::holds_alternative<OutcomeSuccess>(outcome)) {
    it->consecutive_failures = 0;
    it->last_error.reset();
    it->last_success_at = now_ms;
  } else if (auto* f = std::get_if<OutcomeFailure>(&outcome)) {
    if (it->consecutive_failures < std::numeric_limits<uint32_t>::max()) ++it->consecutive_failures;
    it->last_error = std::move(f->error);
  } else {
    it->enabled = false;
    it->last_error = std::move(std::get<OutcomeAutoDisable>(outcome).error);
  }
  it->updated_by = actor;
  it->updated_at = now_ms;
  return true;
}

}  // namespace nolva::inbox::catalog
