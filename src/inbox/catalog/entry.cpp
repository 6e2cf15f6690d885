#include "inbox/catalog/entry.hpp"

#include <fmt/format.h>

#include "db/row_read.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::inbox::catalog {

namespace bj = boost::json;

namespace {



// A member of `o` that is present and not null, or nullptr.
const bj::value* given(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::expected<std::optional<std::string>, std::string> opt_text(const bj::object& o,
                                                                std::string_view key) {
  const auto* v = given(o, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(util::json::invalid_type(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

std::expected<std::optional<std::vector<std::string>>, std::string> opt_texts(const bj::object& o,
                                                                              std::string_view key) {
  const auto* v = given(o, key);
  if (!v) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return std::unexpected(util::json::invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::unexpected(util::json::invalid_type(e, "a string"));
    out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<bj::value> parse_opt(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = util::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

template <class T>
void put_opt(bj::object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = bj::value_from(*v);
}

bj::value or_null(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(); }
bj::value or_null(const std::optional<bj::value>& v) { return v ? *v : bj::value(); }

}  // namespace

bj::value to_json(const MediaField& m) {
  bj::object o;
  o["field"] = m.field;
  o["kind"] = m.kind;
  if (m.fetch) o["fetch"] = *m.fetch;
  if (m.max_size_bytes) o["max_size_bytes"] = *m.max_size_bytes;
  if (m.accept_mime) {
    bj::array a;
    for (const auto& s : *m.accept_mime) a.emplace_back(s);
    o["accept_mime"] = std::move(a);
  }
  return o;
}

bj::array to_json(const std::vector<MediaField>& list) {
  bj::array a;
  for (const auto& m : list) a.push_back(to_json(m));
  return a;
}

bj::object to_json(const EventCatalogEntry& e) {
  bj::object o;
  o["event_type"] = e.event_type;
  o["display_name"] = e.display_name;
  put_opt(o, "description", e.description);
  o["schema_json"] = e.schema_json;
  o["default_renderer"] = e.default_renderer;
  put_opt(o, "owner_agent", e.owner_agent);
  o["auto_inbox"] = e.auto_inbox;
  o["version"] = e.version;
  o["created_at"] = e.created_at;
  o["updated_at"] = e.updated_at;
  put_opt(o, "kind", e.kind);
  put_opt(o, "parent", e.parent);
  put_opt(o, "category", e.category);
  put_opt(o, "identity_fields", e.identity_fields);
  if (e.media_fields) o["media_fields"] = to_json(*e.media_fields);
  if (e.list_widget) o["list_widget"] = *e.list_widget;
  if (e.detail_widget) o["detail_widget"] = *e.detail_widget;
  if (e.card_widget) o["card_widget"] = *e.card_widget;
  if (e.inbox_widget) o["inbox_widget"] = *e.inbox_widget;
  put_opt(o, "hint_skill_md", e.hint_skill_md);
  return o;
}

bj::object to_json(const NewCatalogEntry& e) {
  bj::object o;
  o["event_type"] = e.event_type;
  o["display_name"] = e.display_name;
  o["description"] = or_null(e.description);
  o["schema_json"] = e.schema_json;
  o["default_renderer"] = e.default_renderer;
  o["auto_inbox"] = e.auto_inbox;
  o["kind"] = or_null(e.kind);
  o["parent"] = or_null(e.parent);
  o["category"] = or_null(e.category);
  o["identity_fields"] = e.identity_fields ? bj::value_from(*e.identity_fields) : bj::value();
  o["media_fields"] = e.media_fields ? bj::value(to_json(*e.media_fields)) : bj::value();
  o["list_widget"] = or_null(e.list_widget);
  o["detail_widget"] = or_null(e.detail_widget);
  o["card_widget"] = or_null(e.card_widget);
  o["inbox_widget"] = or_null(e.inbox_widget);
  o["hint_skill_md"] = or_null(e.hint_skill_md);
  return o;
}

std::expected<MediaField, std::string> media_field_from_json(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "struct MediaField"));
  const auto& o = v.get_object();
  MediaField m;
  for (const char* key : {"field", "kind"}) {
    const auto* member = given(o, key);
    if (!member) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!member->is_string()) return std::unexpected(util::json::invalid_type(*member, "a string"));
    (std::string_view(key) == "field" ? m.field : m.kind) = std::string(member->get_string());
  }
  auto fetch = opt_text(o, "fetch");
  if (!fetch) return std::unexpected(fetch.error());
  m.fetch = std::move(*fetch);
  if (const auto* size = given(o, "max_size_bytes")) {
    if (size->is_uint64()) {
      m.max_size_bytes = size->get_uint64();
    } else if (size->is_int64() && size->get_int64() >= 0) {
      m.max_size_bytes = static_cast<uint64_t>(size->get_int64());
    } else {
      return std::unexpected(util::json::invalid_type(*size, "u64"));
    }
  }
  auto mime = opt_texts(o, "accept_mime");
  if (!mime) return std::unexpected(mime.error());
  m.accept_mime = std::move(*mime);
  return m;
}

std::expected<std::vector<MediaField>, std::string> media_fields_from_json(const bj::value& v) {
  if (!v.is_array()) return std::unexpected(util::json::invalid_type(v, "a sequence"));
  std::vector<MediaField> out;
  for (const auto& e : v.get_array()) {
    auto m = media_field_from_json(e);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<NewCatalogEntry, std::string> new_entry_from_json(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "struct NewCatalogEntry"));
  const auto& o = v.get_object();
  NewCatalogEntry e;
  for (const char* key : {"event_type", "display_name"}) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->value().is_string()) return std::unexpected(util::json::invalid_type(it->value(), "a string"));
    (std::string_view(key) == "event_type" ? e.event_type : e.display_name) =
        std::string(it->value().get_string());
  }
  if (auto it = o.find("default_renderer"); it != o.end()) {
    if (!it->value().is_string()) return std::unexpected(util::json::invalid_type(it->value(), "a string"));
    e.default_renderer = std::string(it->value().get_string());
  }
  if (auto it = o.find("auto_inbox"); it != o.end()) {
    if (!it->value().is_bool()) return std::unexpected(util::json::invalid_type(it->value(), "a boolean"));
    e.auto_inbox = it->value().get_bool();
  }
  if (auto it = o.find("schema_json"); it != o.end()) e.schema_json = it->value();
  struct TextField {
    const char* key;
    std::optional<std::string> NewCatalogEntry::*member;
  };
  for (const auto& [key, member] :
       {TextField{"description", &NewCatalogEntry::description}, TextField{"kind", &NewCatalogEntry::kind},
        TextField{"parent", &NewCatalogEntry::parent}, TextField{"category", &NewCatalogEntry::category},
        TextField{"hint_skill_md", &NewCatalogEntry::hint_skill_md}}) {
    auto text = opt_text(o, key);
    if (!text) return std::unexpected(text.error());
    e.*member = std::move(*text);
  }
  auto ids = opt_texts(o, "identity_fields");
  if (!ids) return std::unexpected(ids.error());
  e.identity_fields = std::move(*ids);
  if (const auto* media = given(o, "media_fields")) {
    auto list = media_fields_from_json(*media);
    if (!list) return std::unexpected(list.error());
    e.media_fields = std::move(*list);
  }
  struct WidgetField {
    const char* key;
    std::optional<bj::value> NewCatalogEntry::*member;
  };
  for (const auto& [key, member] : {WidgetField{"list_widget", &NewCatalogEntry::list_widget},
                                    WidgetField{"detail_widget", &NewCatalogEntry::detail_widget},
                                    WidgetField{"card_widget", &NewCatalogEntry::card_widget},
                                    WidgetField{"inbox_widget", &NewCatalogEntry::inbox_widget}}) {
    if (const auto* w = given(o, key)) e.*member = *w;
  }
  return e;
}

EventCatalogEntry row_to_entry(const db::Statement& st) {
  EventCatalogEntry e;
  e.event_type = db::rows::text(st, 0);
  e.display_name = db::rows::text(st, 1);
  e.description = st.column_opt_text(2);
  auto schema = util::json::parse(db::rows::text(st, 3));
  e.schema_json = schema ? std::move(schema->value) : bj::value();
  e.default_renderer = db::rows::text(st, 4);
  e.owner_agent = st.column_opt_text(5);
  e.auto_inbox = db::rows::integer(st, 6) != 0;
  e.version = static_cast<uint32_t>(db::rows::integer(st, 7));
  e.created_at = db::rows::integer(st, 8);
  e.updated_at = db::rows::integer(st, 9);
  e.kind = st.column_opt_text(10);
  e.parent = st.column_opt_text(11);
  e.category = st.column_opt_text(12);
  if (auto ids = parse_opt(st.column_opt_text(13)); ids && ids->is_array()) {
    std::vector<std::string> names;
    bool ok = true;
    for (const auto& n : ids->get_array()) {
      if (!n.is_string()) {
        ok = false;
        break;
      }
      names.emplace_back(n.get_string());
    }
    if (ok) e.identity_fields = std::move(names);
  }
  if (auto media = parse_opt(st.column_opt_text(14))) {
    if (auto list = media_fields_from_json(*media)) e.media_fields = std::move(*list);
  }
  e.list_widget = parse_opt(st.column_opt_text(15));
  e.detail_widget = parse_opt(st.column_opt_text(16));
  e.card_widget = parse_opt(st.column_opt_text(17));
  e.inbox_widget = parse_opt(st.column_opt_text(18));
  e.hint_skill_md = st.column_opt_text(19);
  return e;
}

NewCatalogEntry as_new_entry(const EventCatalogEntry& e) {
  NewCatalogEntry n;
  n.event_type = e.event_type;
  n.display_name = e.display_name;
  n.description = e.description;
  n.schema_json = e.schema_json;
  n.default_renderer = e.default_renderer;
  n.auto_inbox = e.auto_inbox;
  n.kind = e.kind;
  n.parent = e.parent;
  n.category = e.category;
  n.identity_fields = e.identity_fields;
  n.media_fields = e.media_fields;
  n.list_widget = e.list_widget;
  n.detail_widget = e.detail_widget;
  n.card_widget = e.card_widget;
  n.inbox_widget = e.inbox_widget;
  n.hint_skill_md = e.hint_skill_md;
  return n;
}

}  // namespace nolva::inbox::catalog
