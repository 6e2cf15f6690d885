#include "inbox/catalog/validate.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "util/json.hpp"

namespace nolva::inbox::catalog {

namespace bj = boost::json;

namespace {

constexpr std::string_view kKinds[] = {"event", "inbox", "entity", "both:inbox+entity",
                                       "both:event+entity"};
constexpr std::string_view kReserved[] = {"system.", "task.",     "message.",  "demand.",
                                          "approval.", "nolvaai.", "site_map.", "auth."};
constexpr std::string_view kWidgetKinds[] = {
    "card", "section", "form", "button_row", "conditional", "field", "badge", "table",
    "input.text", "input.textarea", "input.number", "input.boolean", "input.select",
    "input.file", "input.directory", "input.relation", "input.date", "button", "submit",
    "image_field", "image_gallery", "video_field", "time_chart", "tag_list", "link_to_channel",
    "stack", "grid", "key_value", "status", "empty", "loading", "list", "banner", "tabs",
    "action_bar"};

template <class Range>
std::string quoted_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", s);
  }
  return out + "]";
}

const bj::object* schema_properties(const bj::value& schema) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.get_object().find("properties");
  if (it == schema.get_object().end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return out;
}

std::string trim_ws(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Walker {
  std::string_view column;
  const bj::object* props;
  std::vector<std::string> path;

  std::string where() const {
    if (path.empty()) return "(root)";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += " > ";
      out += path[i];
    }
    return out;
  }

  Check fail(std::string_view rest) const {
    return std::unexpected(fmt::format("event_catalog.{} 节点 {} {}", column, where(), rest));
  }

  Check nested(const bj::value& node, std::string segment) {
    path.push_back(std::move(segment));
    auto r = check(node);
    if (r) path.pop_back();
    return r;
  }

  Check dollar_path(const std::string& value) {
    const auto t = trim_ws(value);
    if (t.size() < 2 || !t.starts_with("$.")) return {};
    std::size_t count = 0;
    for (auto pos = t.find("$."); pos != std::string::npos; pos = t.find("$.", pos + 2)) ++count;
    if (count > 1) return {};
    const auto rest = std::string_view(t).substr(2);
    const auto head = rest.substr(0, rest.find_first_of(".["));
    if (head.empty() || props->contains(head)) return {};
    return fail(fmt::format("引用 \"{}\" 但 schema.properties 没有顶层字段 \"{}\" (agent 凭想象写字段路径的典型错误)",
                            value, head));
  }

  Check check(const bj::value& node) {
    if (!node.is_object()) return fail("不是 object");
    const auto& o = node.get_object();
    auto kind_it = o.find("kind");
    if (kind_it == o.end() || !kind_it->value().is_string())
      return fail("缺 `kind` 字段 (合法值见 widgets/spec)");
    const std::string kind(kind_it->value().get_string());
    if (std::find(std::begin(kWidgetKinds), std::end(kWidgetKinds), kind) == std::end(kWidgetKinds))
      return fail(fmt::format(
          "kind=\"{}\" 不在白名单内, 常见拼写陷阱: image-gallery → image_gallery / input_text → input.text。合法 kinds: {}",
          kind, quoted_list(kWidgetKinds)));
    auto member = [&](std::string_view key) -> const bj::value* {
      auto it = o.find(key);
      return it == o.end() ? nullptr : &it->value();
    };
    if (kind == "card" || kind == "section" || kind == "form" || kind == "button_row" ||
        kind == "stack" || kind == "grid" || kind == "action_bar") {
      const auto* children = member("children");
      if (!children || !children->is_array())
        return fail(fmt::format("(kind={}) 必须有 children: array", kind));
      const auto& arr = children->get_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        auto r = nested(arr[i], fmt::format("{}[{}]", kind, i));
        if (!r) return r;
      }
      return {};
    }
    if (kind == "conditional") {
      if (!member("when")) return fail("(conditional) 必须有 `when`");
      const auto* then = member("then");
      if (!then) return fail("(conditional) 必须有 `then`");
      auto r = nested(*then, "then");
      if (!r) return r;
      if (const auto* otherwise = member("else")) return nested(*otherwise, "else");
      return {};
    }
    if (kind == "field" || kind == "badge") {
      const char* key = kind == "field" ? "value" : "text";
      const auto* v = member(key);
      if (!v) return fail(fmt::format("({}) 必须有 `{}` (\"$.path\" 或字面量)", kind, key));
      if (v->is_string() && props) return dollar_path(std::string(v->get_string()));
      return {};
    }
    if (kind == "table") {
      const auto* c = member("columns");
      if (!c || !c->is_array()) return fail("(table) 必须有 columns: array");
      return {};
    }
    if (kind == "key_value") {
      const auto* p = member("pairs");
      if (!p || !p->is_array()) return fail("(key_value) 必须有 pairs: array");
      return {};
    }
    if (kind == "status" || kind == "tag_list" || kind == "link_to_channel") {
      if (!member("value")) return fail(fmt::format("(kind={}) 必须有 `value`", kind));
      return {};
    }
    if (kind == "image_field" || kind == "video_field" || kind == "image_gallery") {
      const auto* f = member("field");
      if (!f || !f->is_string()) return fail(fmt::format("(kind={}) 必须有 `field` (字段名字符串)", kind));
      if (props && !props->contains(f->get_string()))
        return fail(fmt::format(
            "(kind={}) field=\"{}\" 不在 schema.properties 内 (agent 凭想象写字段路径的典型错误)", kind,
            std::string_view(f->get_string())));
      return {};
    }
    if (kind == "time_chart") {
      if (!member("series")) return fail("(time_chart) 必须有 `series` (解析为数组的引用)");
      return {};
    }
    if (kind == "list") {
      if (!member("items")) return fail("(list) 必须有 `items` (解析为数组的引用)");
      const auto* item = member("item");
      if (!item) return fail("(list) 必须有 `item` (行子模板)");
      return nested(*item, "list.item");
    }
    if (kind == "tabs") {
      const auto* tabs = member("tabs");
      if (!tabs || !tabs->is_array()) return fail("(tabs) 必须有 tabs: array");
      const auto& arr = tabs->get_array();
      for (std::size_t t = 0; t < arr.size(); ++t) {
        if (!arr[t].is_object()) continue;
        auto it = arr[t].get_object().find("children");
        if (it == arr[t].get_object().end() || !it->value().is_array()) continue;
        const auto& kids = it->value().get_array();
        for (std::size_t c = 0; c < kids.size(); ++c) {
          auto r = nested(kids[c], fmt::format("tabs[{}].children[{}]", t, c));
          if (!r) return r;
        }
      }
      return {};
    }
    return {};
  }
};

}  // namespace

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const auto x = code_points(a);
  const auto y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

std::optional<std::string> closest_match(std::string_view target,
                                         const std::vector<std::string>& candidates) {
  if (candidates.empty() || target.size() > kMaxSuggestedNameBytes) return std::nullopt;
  const std::size_t threshold = std::max<std::size_t>(target.size() / 3, 2);
  auto sorted = candidates;
  std::sort(sorted.begin(), sorted.end());
  std::optional<std::string> best;
  std::size_t best_d = 0;
  for (const auto& c : sorted) {
    if (c.size() > kMaxSuggestedNameBytes) continue;
    const auto d = levenshtein(target, c);
    if (d <= threshold && (!best || d < best_d)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

Check validate_agent_namespace(std::string_view agent_id, std::string_view event_type) {
  if (event_type.empty()) return std::unexpected(std::string("event_type must not be empty"));
  if (event_type.find('.') == std::string_view::npos)
    return std::unexpected(fmt::format(
        "event_type '{}' must be hierarchical (use '<namespace>.<noun>.<verb>')", event_type));
  for (auto prefix : kReserved) {
    if (event_type.starts_with(prefix))
      return std::unexpected(fmt::format(
          "event_type '{}' falls under reserved namespace '{}'; system-level types can only be "
          "registered via register_system",
          event_type, prefix.substr(0, prefix.size() - 1)));
  }
  if (!event_type.starts_with(fmt::format("{}.", agent_id)))
    return std::unexpected(
        fmt::format("event_type '{}' must start with the calling agent's id ('{}.')", event_type, agent_id));
  return {};
}

Check validate_identity_fields_resolvable(const std::optional<std::vector<std::string>>& ids,
                                          const bj::value& schema) {
  const auto* props = schema_properties(schema);
  if (!ids || !props) return {};
  std::vector<std::string> missing;
  for (const auto& id : *ids)
    if (!props->contains(id)) missing.push_back(id);
  if (missing.empty()) return {};
  std::vector<std::string> candidates;
  for (const auto& kv : *props) candidates.emplace_back(kv.key());
  std::string suggestions;
  for (const auto& name : missing) {
    if (!suggestions.empty()) suggestions += "; ";
    if (auto c = closest_match(name, candidates)) {
      suggestions += fmt::format("'{}' → did you mean '{}'?", name, *c);
    } else {
      suggestions += fmt::format("'{}' (no close match in schema)", name);
    }
  }
  return std::unexpected(fmt::format(
      "event_catalog.identity_fields references field(s) {} not present in schema_json.properties "
      "(available: {}). Suggestions: {}. Fix: either add the missing field(s) to "
      "schema_json.properties first, or correct the identity_fields list to match the schema. "
      "(This check runs both on register and update; identity_fields must always be a subset of "
      "the schema's top-level properties.)",
      quoted_list(missing), quoted_list(candidates), suggestions));
}

Check validate_media_fields(const std::optional<std::vector<MediaField>>& media) {
  if (!media) return {};
  if (media->size() > kMaxMediaFields)
    return std::unexpected(
        fmt::format("event_catalog.media_fields has {} entries; max is {}", media->size(), kMaxMediaFields));
  for (const auto& m : *media) {
    if (m.field.empty() || m.kind.empty())
      return std::unexpected(std::string("event_catalog.media_fields entries must have non-empty field+kind"));
    if (m.fetch && *m.fetch != "eager" && *m.fetch != "lazy" && *m.fetch != "manual")
      return std::unexpected(fmt::format(
          "event_catalog.media_fields[{}].fetch '{}' invalid; must be eager|lazy|manual", m.field, *m.fetch));
  }
  return {};
}

Check validate_widget_size(std::string_view column, const std::optional<bj::value>& widget) {
  if (!widget) return {};
  const auto size = util::json::dump(*widget).size();
  if (size > kMaxWidgetBytes)
    return std::unexpected(fmt::format("event_catalog.{} serialised size {} bytes exceeds limit {}",
                                       column, size, kMaxWidgetBytes));
  return {};
}

Check validate_widget_structure(std::string_view column, const std::optional<bj::value>& widget,
                                const bj::value& schema) {
  if (!widget) return {};
  const bj::value* root = &*widget;
  if (widget->is_object()) {
    auto it = widget->get_object().find("root");
    if (it != widget->get_object().end() && it->value().is_object()) root = &it->value();
  }
  Walker walker{column, schema_properties(schema), {}};
  return walker.check(*root);
}

Check validate_entry(const NewCatalogEntry& e) {
  const auto schema_size = util::json::dump(e.schema_json).size();
  if (schema_size > kMaxSchemaBytes)
    return std::unexpected(fmt::format("event_catalog.schema_json serialised size {} bytes exceeds limit {}",
                                       schema_size, kMaxSchemaBytes));
  if (e.kind && std::find(std::begin(kKinds), std::end(kKinds), *e.kind) == std::end(kKinds))
    return std::unexpected(
        fmt::format("event_catalog.kind '{}' invalid; must be one of {}", *e.kind, quoted_list(kKinds)));
  if (e.identity_fields) {
    if (e.identity_fields->empty())
      return std::unexpected(std::string(
          "event_catalog.identity_fields must be non-empty when set; omit the field entirely to use "
          "the default (no identity)"));
    if (e.identity_fields->size() > kMaxIdentityFields)
      return std::unexpected(fmt::format("event_catalog.identity_fields has {} entries; max is {}",
                                         e.identity_fields->size(), kMaxIdentityFields));
    for (const auto& id : *e.identity_fields)
      if (id.empty()) return std::unexpected(std::string("event_catalog.identity_fields contains an empty string"));
  }
  if (auto r = validate_identity_fields_resolvable(e.identity_fields, e.schema_json); !r) return r;
  if (auto r = validate_media_fields(e.media_fields); !r) return r;
  const std::pair<std::string_view, const std::optional<bj::value>*> widgets[] = {
      {"list_widget", &e.list_widget},
      {"detail_widget", &e.detail_widget},
      {"card_widget", &e.card_widget},
      {"inbox_widget", &e.inbox_widget}};
  for (const auto& [column, w] : widgets)
    if (auto r = validate_widget_size(column, *w); !r) return r;
  for (const auto& [column, w] : widgets)
    if (auto r = validate_widget_structure(column, *w, e.schema_json); !r) return r;
  if (e.hint_skill_md && e.hint_skill_md->size() > kMaxHintBytes)
    return std::unexpected(fmt::format("event_catalog.hint_skill_md size {} bytes exceeds limit {}",
                                       e.hint_skill_md->size(), kMaxHintBytes));
  return {};
}

std::pair<std::set<std::string>, std::set<std::string>> extract_schema_keys(const bj::value& schema) {
  std::set<std::string> props, required;
  if (const auto* p = schema_properties(schema))
    for (const auto& kv : *p) props.emplace(kv.key());
  if (schema.is_object()) {
    auto it = schema.get_object().find("required");
    if (it != schema.get_object().end() && it->value().is_array())
      for (const auto& r : it->value().get_array())
        if (r.is_string()) required.emplace(r.get_string());
  }
  return {props, required};
}

std::expected<std::optional<std::string>, std::string> json_array_or_null(
    const std::optional<bj::array>& list) {
  if (!list) return std::optional<std::string>{};
  auto text = util::json::dump(*list);
  if (text.size() > kMaxChannelMetaBytes)
    return std::unexpected(fmt::format("event_catalog channel meta JSON size {} bytes exceeds limit {}",
                                       text.size(), kMaxChannelMetaBytes));
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> json_value_or_null(const std::optional<bj::value>& v) {
  if (!v) return std::nullopt;
  return util::json::dump(*v);
}

}  // namespace nolva::inbox::catalog
