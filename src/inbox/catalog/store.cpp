#include "inbox/catalog/store.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "db/row_read.hpp"
#include "db/sqlite.hpp"
#include "inbox/catalog/validate.hpp"
#include "log/logging.hpp"
#include "subscriptions/condition.hpp"
#include "util/json.hpp"

namespace nolva::inbox::catalog {

namespace bj = boost::json;
using subscriptions::condition::json_equal;

namespace {

constexpr std::string_view kRiskNames[] = {"IdentityChangeBreaksOldEntities",
                                           "SchemaTightenedMayRejectEmits", "SchemaFieldRemoved",
                                           "KindChangeBreaksSinkBindings"};

std::string select_sql(std::string_view tail) {
  return fmt::format("SELECT {} FROM event_catalog{}", kEntryColumns, tail);
}

[[noreturn]] void refuse(ErrorKind kind, std::string message) { throw CatalogError(kind, message); }

void check_or_throw(const Check& c) {
  if (!c) refuse(ErrorKind::InvalidInput, c.error());
}

std::string owner_text(const std::optional<std::string>& o) {
  return o ? fmt::format("Some(\"{}\")", *o) : std::string("None");
}

std::string quoted_names(const std::set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    util::json::append_quoted(out, n);
  }
  return out + "]";
}

std::string opt_kind_text(const std::optional<std::string>& k) {
  if (!k) return "None";
  std::string q;
  util::json::append_quoted(q, *k);
  return "Some(" + q + ")";
}

struct Columns {
  std::string schema;
  std::optional<std::string> identity, media, list, detail, card, inbox;
};

Columns encode(const NewCatalogEntry& e) {
  Columns c;
  c.schema = util::json::dump(e.schema_json);
  std::optional<bj::array> ids, media;
  if (e.identity_fields) ids = bj::value_from(*e.identity_fields).as_array();
  if (e.media_fields) media = to_json(*e.media_fields);
  auto a = json_array_or_null(ids);
  if (!a) refuse(ErrorKind::InvalidInput, a.error());
  auto b = json_array_or_null(media);
  if (!b) refuse(ErrorKind::InvalidInput, b.error());
  c.identity = std::move(*a);
  c.media = std::move(*b);
  c.list = json_value_or_null(e.list_widget);
  c.detail = json_value_or_null(e.detail_widget);
  c.card = json_value_or_null(e.card_widget);
  c.inbox = json_value_or_null(e.inbox_widget);
  return c;
}

std::optional<std::optional<std::string>> read_owner(db::Connection& conn, const std::string& event_type) {
  return db::rows::query_one(
      conn, "SELECT owner_agent FROM event_catalog WHERE event_type = ?1",
      [](const db::Statement& st) { return st.column_opt_text(0); }, event_type);
}

template <class T>
bool differs(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() != b.has_value() || (a && !(*a == *b));
}
bool json_differs(const std::optional<bj::value>& a, const std::optional<bj::value>& b) {
  return a.has_value() != b.has_value() || (a && !json_equal(*a, *b));
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }

// Splits `s` into code-point ranges for trimming and word splitting.
std::vector<std::pair<std::size_t, UChar32>> decode(std::string_view s) {
  std::vector<std::pair<std::size_t, UChar32>> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const auto at = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.emplace_back(at, c);
  }
  return out;
}

std::string_view trim_where(std::string_view s, bool (*drop)(UChar32)) {
  auto cps = decode(s);
  std::size_t first = 0, last = cps.size();
  while (first < last && drop(cps[first].second)) ++first;
  while (last > first && drop(cps[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = cps[first].first;
  const std::size_t end = last < cps.size() ? cps[last].first : s.size();
  return s.substr(begin, end - begin);
}

bool is_quote(UChar32 c) {
  return c == 0x22 || c == 0x27 || c == 0x60 || c == 0x300C || c == 0x300D || c == 0x201C || c == 0x201D;
}
bool is_white_fn(UChar32 c) { return is_white(c); }

std::string upper_first(std::string_view piece) {
  auto cps = decode(piece);
  if (cps.empty()) return {};
  const std::size_t second = cps.size() > 1 ? cps[1].first : piece.size();
  auto head = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(second)));
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.toUTF8String(out);
  out.append(piece.substr(second));
  return out;
}

}  // namespace

std::string_view risk_name(RiskAck r) { return kRiskNames[static_cast<int>(r)]; }

std::optional<RiskAck> parse_risk(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (kRiskNames[i] == name) return static_cast<RiskAck>(i);
  return std::nullopt;
}

bj::object to_json(const CatalogWarning& w) {
  bj::object o;
  o["kind"] = risk_name(w.kind);
  o["message"] = w.message;
  if (w.hint) o["hint"] = *w.hint;
  return o;
}

std::expected<CatalogPatch, std::string> patch_from_json(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct CatalogPatch"));
  const auto& o = v.get_object();
  CatalogPatch p;
  auto given = [&](std::string_view key) -> const bj::value* {
    auto it = o.find(key);
    return (it == o.end() || it->value().is_null()) ? nullptr : &it->value();
  };
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> std::optional<std::string> {
    if (const auto* m = given(key)) {
      if (!m->is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
      out = std::string(m->get_string());
    }
    return std::nullopt;
  };
  for (auto [key, member] : {std::pair{"display_name", &p.display_name}, std::pair{"description", &p.description},
                             std::pair{"category", &p.category}, std::pair{"parent", &p.parent},
                             std::pair{"hint_skill_md", &p.hint_skill_md}, std::pair{"kind", &p.kind},
                             std::pair{"default_renderer", &p.default_renderer}}) {
    if (auto err = text(key, *member)) return std::unexpected(*err);
  }
  if (const auto* m = given("auto_inbox")) {
    if (!m->is_bool()) return std::unexpected(std::string("invalid type for `auto_inbox`, expected a boolean"));
    p.auto_inbox = m->get_bool();
  }
  if (const auto* m = given("schema_json")) p.schema_json = *m;
  if (const auto* m = given("identity_fields")) {
    if (!m->is_array()) return std::unexpected(std::string("invalid type for `identity_fields`, expected a sequence"));
    std::vector<std::string> ids;
    for (const auto& e : m->get_array()) {
      if (!e.is_string()) return std::unexpected(std::string("invalid type in `identity_fields`, expected a string"));
      ids.emplace_back(e.get_string());
    }
    p.identity_fields = std::move(ids);
  }
  if (const auto* m = given("media_fields")) {
    auto list = media_fields_from_json(*m);
    if (!list) return std::unexpected(list.error());
    p.media_fields = std::move(*list);
  }
  for (auto [key, member] : {std::pair{"list_widget", &p.list_widget}, std::pair{"detail_widget", &p.detail_widget},
                             std::pair{"card_widget", &p.card_widget}, std::pair{"inbox_widget", &p.inbox_widget}}) {
    if (const auto* m = given(key)) *member = *m;
  }
  return p;
}

void apply_patch(NewCatalogEntry& e, const CatalogPatch& p) {
  if (p.display_name) e.display_name = *p.display_name;
  if (p.description) e.description = p.description;
  if (p.schema_json) e.schema_json = *p.schema_json;
  if (p.default_renderer) e.default_renderer = *p.default_renderer;
  if (p.auto_inbox) e.auto_inbox = *p.auto_inbox;
  if (p.kind) e.kind = p.kind;
  if (p.parent) e.parent = p.parent;
  if (p.category) e.category = p.category;
  if (p.identity_fields) e.identity_fields = p.identity_fields;
  if (p.media_fields) e.media_fields = p.media_fields;
  if (p.list_widget) e.list_widget = p.list_widget;
  if (p.detail_widget) e.detail_widget = p.detail_widget;
  if (p.card_widget) e.card_widget = p.card_widget;
  if (p.inbox_widget) e.inbox_widget = p.inbox_widget;
  if (p.hint_skill_md) e.hint_skill_md = p.hint_skill_md;
}

std::vector<CatalogWarning> derive_warnings(const EventCatalogEntry& stored, const NewCatalogEntry& merged) {
  std::vector<CatalogWarning> out;
  std::set<std::string> old_ids, new_ids;
  if (stored.identity_fields) old_ids.insert(stored.identity_fields->begin(), stored.identity_fields->end());
  if (merged.identity_fields) new_ids.insert(merged.identity_fields->begin(), merged.identity_fields->end());
  if (old_ids != new_ids)
    out.push_back({RiskAck::IdentityChangeBreaksOldEntities,
                   fmt::format("identity_fields changed from {} to {}; existing entities keep their old "
                               "identity_key and will not auto-rekey",
                               quoted_names(old_ids), quoted_names(new_ids)),
                   "Consider calling dataset_ops.verify_coverage on this event_type to assess how many rows "
                   "are affected."});
  const auto [old_props, old_req] = extract_schema_keys(stored.schema_json);
  const auto [new_props, new_req] = extract_schema_keys(merged.schema_json);
  std::set<std::string> gained, removed;
  std::set_difference(new_req.begin(), new_req.end(), old_req.begin(), old_req.end(),
                      std::inserter(gained, gained.end()));
  std::set_difference(old_props.begin(), old_props.end(), new_props.begin(), new_props.end(),
                      std::inserter(removed, removed.end()));
  if (!gained.empty())
    out.push_back({RiskAck::SchemaTightenedMayRejectEmits,
                   fmt::format("schema_json.required gained {} new field(s): {}; the schema is this "
                               "channel's declared contract — emits are not rejected for omitting them, "
                               "but every consumer (widgets / queries / other agents) will assume they are "
                               "always present, and historical rows won't have them",
                               gained.size(), quoted_names(gained)),
                   "Make sure all producers of this event_type already supply these fields before raising "
                   "required."});
  if (!removed.empty())
    out.push_back({RiskAck::SchemaFieldRemoved,
                   fmt::format("schema_json.properties removed {} field(s): {}; historical entity rows still "
                               "carry these values but widgets/queries will resolve to null",
                               removed.size(), quoted_names(removed)),
                   std::nullopt});
  if (differs(stored.kind, merged.kind))
    out.push_back({RiskAck::KindChangeBreaksSinkBindings,
                   fmt::format("kind changed from {} to {}; existing sink_bindings may stop matching",
                               opt_kind_text(stored.kind), opt_kind_text(merged.kind)),
                   "Inspect sink_ops.list for this event_type and re-bind / unbind as needed."});
  return out;
}

std::vector<std::string> diff_changed_fields(const EventCatalogEntry& s, const NewCatalogEntry& m) {
  std::vector<std::string> out;
  if (s.display_name != m.display_name) out.emplace_back("display_name");
  if (differs(s.description, m.description)) out.emplace_back("description");
  if (!json_equal(s.schema_json, m.schema_json)) out.emplace_back("schema_json");
  if (s.default_renderer != m.default_renderer) out.emplace_back("default_renderer");
  if (s.auto_inbox != m.auto_inbox) out.emplace_back("auto_inbox");
  if (differs(s.kind, m.kind)) out.emplace_back("kind");
  if (differs(s.parent, m.parent)) out.emplace_back("parent");
  if (differs(s.category, m.category)) out.emplace_back("category");
  if (differs(s.identity_fields, m.identity_fields)) out.emplace_back("identity_fields");
  if (differs(s.media_fields, m.media_fields)) out.emplace_back("media_fields");
  if (json_differs(s.list_widget, m.list_widget)) out.emplace_back("list_widget");
  if (json_differs(s.detail_widget, m.detail_widget)) out.emplace_back("detail_widget");
  if (json_differs(s.card_widget, m.card_widget)) out.emplace_back("card_widget");
  if (json_differs(s.inbox_widget, m.inbox_widget)) out.emplace_back("inbox_widget");
  if (differs(s.hint_skill_md, m.hint_skill_md)) out.emplace_back("hint_skill_md");
  return out;
}

std::string clean_display_name(std::string_view name, std::string_view event_type) {
  std::string_view t = trim_where(name, is_white_fn);
  t = trim_where(t, is_quote);
  t = trim_where(t, is_white_fn);
  // Words at runs of white space; a word equal to the one kept before it is dropped.
  std::vector<std::string> words;
  std::string current;
  for (const auto& [at, c] : decode(t)) {
    if (is_white(c)) {
      if (!current.empty() && (words.empty() || words.back() != current)) words.push_back(current);
      current.clear();
      continue;
    }
    std::size_t len = U8_LENGTH(c < 0 ? 0xFFFD : c);
    current.append(t.substr(at, len));
  }
  if (!current.empty() && (words.empty() || words.back() != current)) words.push_back(current);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  if (out.empty()) {
    const auto dot = event_type.rfind('.');
    const auto tail = dot == std::string_view::npos ? event_type : event_type.substr(dot + 1);
    std::size_t start = 0;
    while (start <= tail.size()) {
      const auto end = std::min(tail.find('_', start), tail.size());
      const auto piece = tail.substr(start, end - start);
      if (!piece.empty()) out += (out.empty() ? "" : " ") + upper_first(piece);
      start = end + 1;
    }
  }
  if (out.empty()) out = "数据集";
  const auto cps = decode(out);
  if (cps.size() > 40) out = out.substr(0, cps[39].first) + "…";
  return out;
}

void EventCatalog::invalidate(const std::string& event_type) {
  std::unique_lock lock(mu_);
  cache_.erase(event_type);
}

void EventCatalog::written(const std::string& event_type) {
  generation_.fetch_add(1);
  invalidate(event_type);
}

std::optional<EventCatalogEntry> EventCatalog::lookup(const std::string& event_type) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(event_type); it != cache_.end()) return it->second;
  }
  const auto generation = generation_.load();
  db_lookups_.fetch_add(1);
  std::optional<EventCatalogEntry> row;
  {
    auto conn = pool_.get();
    row = db::rows::query_one(*conn, select_sql(" WHERE event_type = ?1"), row_to_entry, event_type);
  }
  if (!row) return std::nullopt;
  std::unique_lock lock(mu_);
  if (generation_.load() == generation) cache_.insert_or_assign(event_type, *row);
  return row;
}

std::vector<EventCatalogEntry> EventCatalog::list(const std::optional<std::string>& owner) const {
  auto conn = pool_.get();
  if (owner)
    return db::rows::query_all(*conn, select_sql(" WHERE owner_agent = ?1 ORDER BY event_type ASC"),
                               row_to_entry, *owner);
  return db::rows::query_all(*conn, select_sql(" ORDER BY event_type ASC"), row_to_entry);
}

std::vector<EventCatalogEntry> EventCatalog::search(const SearchQuery& q) const {
  const std::size_t limit = q.limit == 0 ? 1 : std::min<std::size_t>(q.limit, 100);
  std::string sql = select_sql(" WHERE 1=1");
  std::vector<std::string> params;
  if (!q.terms.empty()) {
    sql += " AND (";
    for (std::size_t i = 0; i < q.terms.size(); ++i) {
      if (i) sql += q.match_any ? " OR " : " AND ";
      sql += "(event_type LIKE ? OR display_name LIKE ? OR COALESCE(description, '') LIKE ? OR "
             "COALESCE(hint_skill_md, '') LIKE ?)";
      for (int k = 0; k < 4; ++k) params.push_back(fmt::format("%{}%", q.terms[i]));
    }
    sql += ")";
  }
  for (auto [clause, value] : {std::pair{" AND kind = ?", &q.kind}, std::pair{" AND category = ?", &q.category},
                               std::pair{" AND parent = ?", &q.parent},
                               std::pair{" AND owner_agent = ?", &q.owner_agent}}) {
    if (*value) {
      sql += clause;
      params.push_back(**value);
    }
  }
  sql += " ORDER BY event_type ASC LIMIT ?";
  auto conn = pool_.get();
  auto st = conn->prepare(sql);
  int i = 0;
  for (const auto& p : params) st.bind(++i, p);
  st.bind(++i, static_cast<int64_t>(limit));
  std::vector<EventCatalogEntry> out;
  while (st.step()) out.push_back(row_to_entry(st));
  return out;
}

UpsertResult EventCatalog::upsert(const std::optional<std::string>& caller, NewCatalogEntry e, int64_t now_ms) {
  check_or_throw(validate_entry(e));
  const auto cols = encode(e);
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto stored = db::rows::query_one(
      *conn, "SELECT owner_agent, version FROM event_catalog WHERE event_type = ?1",
      [](const db::Statement& st) { return std::pair{st.column_opt_text(0), st.column_int64(1)}; },
      e.event_type);
  UpsertResult result;
  if (!stored) {
    conn->prepare(
            "INSERT INTO event_catalog (event_type, display_name, description, schema_json, "
            "default_renderer, owner_agent, auto_inbox, version, created_at, updated_at, kind, parent, "
            "category, identity_fields, media_fields, list_widget, detail_widget, card_widget, "
            "inbox_widget, hint_skill_md) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8, ?9, ?10, ?11, "
            "?12, ?13, ?14, ?15, ?16, ?17, ?18)")
        .bind_all(e.event_type, e.display_name, e.description, cols.schema, e.default_renderer, caller,
                  e.auto_inbox, now_ms, e.kind, e.parent, e.category, cols.identity, cols.media, cols.list,
                  cols.detail, cols.card, cols.inbox, e.hint_skill_md)
        .run();
    result = {false, 1};
  } else {
    if (stored->first != caller)
      refuse(ErrorKind::Forbidden,
             fmt::format("event_catalog: '{}' is owned by {}, refusing write from {}", e.event_type,
                         owner_text(stored->first), owner_text(caller)));
    const auto version = static_cast<uint32_t>(stored->second + 1);
    conn->prepare(
            "UPDATE event_catalog SET display_name = ?1, description = ?2, schema_json = ?3, "
            "default_renderer = ?4, auto_inbox = ?5, version = ?6, updated_at = ?7, kind = ?8, "
            "parent = ?9, category = ?10, identity_fields = ?11, media_fields = ?12, list_widget = ?13, "
            "detail_widget = ?14, card_widget = ?15, inbox_widget = ?16, hint_skill_md = ?17 "
            "WHERE event_type = ?18")
        .bind_all(e.display_name, e.description, cols.schema, e.default_renderer, e.auto_inbox,
                  static_cast<int64_t>(version), now_ms, e.kind, e.parent, e.category, cols.identity,
                  cols.media, cols.list, cols.detail, cols.card, cols.inbox, e.hint_skill_md, e.event_type)
        .run();
    result = {true, version};
  }
  tx.commit();
  written(e.event_type);
  return result;
}

UpsertResult EventCatalog::register_agent(const std::string& owner, NewCatalogEntry entry, int64_t now_ms) {
  if (owner.empty()) refuse(ErrorKind::InvalidInput, "register_agent requires a non-empty owner_agent");
  check_or_throw(validate_agent_namespace(owner, entry.event_type));
  entry.display_name = clean_display_name(entry.display_name, entry.event_type);
  return upsert(owner, std::move(entry), now_ms);
}

PatchOutcome EventCatalog::patch_agent(PatchRequest r, int64_t now_ms) {
  if (r.owner.empty())
    refuse(ErrorKind::InvalidInput,
           "patch_agent requires a non-empty owner. Hint: the agent's id is in ctx.metadata.agent_id at the "
           "tool layer; a caller that calls the catalog directly passes its own agent id string.");
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto row = db::rows::query_one(*conn, select_sql(" WHERE event_type = ?1"), row_to_entry, r.event_type);
  if (!row)
    refuse(ErrorKind::NotFound,
           fmt::format("event_catalog: no such event_type '{}'. Hints: (a) if this is a typo, run "
                       "event_catalog_ops.search to find similar names; (b) if you meant to create it, call "
                       "event_catalog_ops.register or register_from_template first.",
                       r.event_type));
  if (!row->owner_agent)
    refuse(ErrorKind::Forbidden,
           fmt::format("event_catalog '{0}' is a system row (owner_agent IS NULL); patch_agent cannot modify "
                       "system rows. Hints: (a) if you need a similar agent-owned catalog, use "
                       "event_catalog_ops.fork to clone this row into your own namespace (e.g. '{1}.<name>') "
                       "then patch the fork; (b) genuine system-row changes must go through a migration "
                       "calling register_system.",
                       r.event_type, r.owner));
  if (*row->owner_agent != r.owner)
    refuse(ErrorKind::Forbidden,
           fmt::format("agent '{0}' cannot patch '{1}': owned by '{2}'. Hint: use event_catalog_ops.fork "
                       "{{source_event_type:\"{1}\", new_event_type:\"{0}.<your_name>\", display_name:\"...\"}} "
                       "to clone the schema into your own namespace, then patch your copy.",
                       r.owner, r.event_type, *row->owner_agent));
  if (!r.force && r.base_version != row->version)
    refuse(ErrorKind::Conflict,
           fmt::format("patch_agent: base_version mismatch for '{0}': you sent {1}, current is {2}. Fix: call "
                       "event_catalog_ops.get {{event_type:\"{0}\"}} to fetch the latest entry (look at "
                       "`entry.version`), rebase your patch on top, then retry with base_version={2}. Escape "
                       "hatch: pass force=true to skip this check — discouraged because you'll silently "
                       "overwrite whoever else just patched the row.",
                       r.event_type, r.base_version, row->version));
  auto merged = as_new_entry(*row);
  apply_patch(merged, r.patch);
  check_or_throw(validate_entry(merged));
  PatchOutcome out;
  out.warnings = derive_warnings(*row, merged);
  out.version_before = out.version_after = row->version;
  if (!r.force) {
    std::vector<const CatalogWarning*> missing;
    for (const auto& w : out.warnings)
      if (std::find(r.acknowledged_risks.begin(), r.acknowledged_risks.end(), w.kind) ==
          r.acknowledged_risks.end())
        missing.push_back(&w);
    if (!missing.empty()) {
      std::string names, quoted, why;
      for (const auto* w : missing) {
        names += (names.empty() ? "" : ", ") + std::string(risk_name(w->kind));
        quoted += fmt::format("{}\"{}\"", quoted.empty() ? "" : ", ", risk_name(w->kind));
        why += fmt::format("\n  - [{}] {}", risk_name(w->kind), w->message);
        if (w->hint) why += fmt::format("\n    hint: {}", *w->hint);
      }
      refuse(ErrorKind::Conflict,
             fmt::format("patch_agent rejected — missing acknowledged_risks: [{}]. \nWhy each is needed:{}\nFix: "
                         "re-issue the same patch with acknowledged_risks: [{}]. \nEscape hatch: pass force=true "
                         "to skip ack entirely (audit log still records the diff).",
                         names, why, quoted));
    }
  }
  out.changed_fields = diff_changed_fields(*row, merged);
  if (r.dry_run || out.changed_fields.empty()) return out;
  const auto cols = encode(merged);
  conn->prepare(
          "UPDATE event_catalog SET display_name = ?1, description = ?2, schema_json = ?3, "
          "default_renderer = ?4, auto_inbox = ?5, version = ?6, updated_at = ?7, kind = ?8, parent = ?9, "
          "category = ?10, identity_fields = ?11, media_fields = ?12, list_widget = ?13, detail_widget = "
          "?14, card_widget = ?15, inbox_widget = ?16, hint_skill_md = ?17 WHERE event_type = ?18")
      .bind_all(merged.display_name, merged.description, cols.schema, merged.default_renderer,
                merged.auto_inbox, static_cast<int64_t>(row->version + 1), now_ms, merged.kind, merged.parent,
                merged.category, cols.identity, cols.media, cols.list, cols.detail, cols.card, cols.inbox,
                merged.hint_skill_md, r.event_type)
      .run();
  tx.commit();
  written(r.event_type);
  out.version_after = row->version + 1;
  out.persisted = true;
  return out;
}

void EventCatalog::update_renderer(const std::string& event_type, const std::string& renderer,
                                   const std::optional<std::string>& caller, int64_t now_ms) {
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  if (caller) {
    auto owner = read_owner(*conn, event_type);
    if (!owner) refuse(ErrorKind::NotFound, fmt::format("event_catalog: no such event_type '{}'", event_type));
    if (*owner != caller)
      refuse(ErrorKind::Forbidden,
             fmt::format("agent {} cannot update renderer for {}: not the owner", *caller, event_type));
  }
  const auto changed = conn->execute(
      "UPDATE event_catalog SET default_renderer = ?1, updated_at = ?2 WHERE event_type = ?3", renderer,
      now_ms, event_type);
  if (changed == 0) refuse(ErrorKind::NotFound, fmt::format("event_catalog: no such event_type '{}'", event_type));
  tx.commit();
  written(event_type);
}

bool EventCatalog::remove(const std::string& event_type, const std::optional<std::string>& caller) {
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  if (caller) {
    auto owner = read_owner(*conn, event_type);
    if (!owner) return false;
    if (*owner != caller)
      refuse(ErrorKind::Forbidden, fmt::format("agent {} cannot delete {}: not the owner", *caller, event_type));
  }
  const bool deleted = conn->execute("DELETE FROM event_catalog WHERE event_type = ?1", event_type) > 0;
  tx.commit();
  written(event_type);
  return deleted;
}

namespace {

std::optional<std::string> read_bindings_text(db::Connection& conn, const std::string& event_type) {
  return db::rows::query_one(
      conn, "SELECT sink_bindings FROM event_catalog WHERE event_type = ?1",
      [](const db::Statement& st) { return st.column_text(0); }, event_type);
}

// The stored list for a write; text that does not decode refuses the write, so a damaged
// column is never replaced by a list holding only the new change.
std::vector<SinkBinding> bindings_for_write(const std::string& event_type, const std::string& text) {
  auto list = decode_bindings(text);
  if (!list)
    refuse(ErrorKind::Database,
           fmt::format("event_catalog.sink_bindings of '{}' does not decode ({}); refusing to overwrite it",
                       event_type, list.error()));
  return std::move(*list);
}

void write_bindings(db::Connection& conn, const std::string& event_type, const std::vector<SinkBinding>& list) {
  conn.execute("UPDATE event_catalog SET sink_bindings = ?1 WHERE event_type = ?2", serialize_bindings(list),
               event_type);
}

}  // namespace

std::pair<std::size_t, bool> EventCatalog::upsert_binding(const std::string& event_type, UpsertSinkBinding binding,
                                                          const std::string& actor, int64_t now_ms) {
  if (actor.empty()) refuse(ErrorKind::InvalidInput, "upsert_binding requires a non-empty actor");
  if (binding.sink_id.empty()) refuse(ErrorKind::InvalidInput, "upsert_binding requires a non-empty sink_id");
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto text = read_bindings_text(*conn, event_type);
  if (!text)
    refuse(ErrorKind::NotFound, fmt::format("event_catalog: cannot attach binding to unknown event_type '{}'", event_type));
  auto list = bindings_for_write(event_type, *text);
  auto existing = std::find_if(list.begin(), list.end(), [&](const SinkBinding& b) { return b.sink_id == binding.sink_id; });
  if (existing != list.end() && is_system_actor(existing->created_by) && !is_system_actor(actor))
    logging::get("inbox::catalog")
        ->warn("non-system actor is replacing a system-seeded binding; verify this is intentional (seed re-runs at "
               "boot will respect the override) event_type={} sink_id={} actor={} created_by={}",
               event_type, binding.sink_id, actor, existing->created_by);
  const bool replaced = apply_upsert(list, std::move(binding), actor, now_ms);
  write_bindings(*conn, event_type, list);
  tx.commit();
  written(event_type);
  return {list.size(), replaced};
}

std::pair<std::size_t, bool> EventCatalog::remove_binding(const std::string& event_type, const std::string& sink_id,
                                                          const std::string& actor) {
  if (actor.empty()) refuse(ErrorKind::InvalidInput, "remove_binding requires a non-empty actor");
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto text = read_bindings_text(*conn, event_type);
  if (!text) return {0, false};
  auto list = bindings_for_write(event_type, *text);
  auto first = std::find_if(list.begin(), list.end(), [&](const SinkBinding& b) { return b.sink_id == sink_id; });
  if (first != list.end() && is_system_actor(first->created_by) && !is_system_actor(actor))
    refuse(ErrorKind::Forbidden,
           fmt::format("cannot remove system-protected binding `{}` → `{}` (created_by={}). System bindings are "
                       "seeded at boot and only removable via migration.",
                       event_type, sink_id, first->created_by));
  const auto before = list.size();
  std::erase_if(list, [&](const SinkBinding& b) { return b.sink_id == sink_id; });
  if (list.size() == before) return {list.size(), false};
  write_bindings(*conn, event_type, list);
  tx.commit();
  written(event_type);
  return {list.size(), true};
}

bool EventCatalog::record_delivery_outcome(const std::string& event_type, const std::string& sink_id,
                                           DeliveryOutcomeRecord outcome, const std::string& actor, int64_t now_ms) {
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto text = read_bindings_text(*conn, event_type);
  if (!text) return false;
  auto list = bindings_for_write(event_type, *text);
  if (!apply_delivery_outcome(list, sink_id, std::move(outcome), actor, now_ms)) return false;
  write_bindings(*conn, event_type, list);
  tx.commit();
  written(event_type);
  return true;
}

std::vector<SinkBinding> EventCatalog::list_sink_bindings(const std::string& event_type) const {
  auto conn = pool_.get();
  auto text = read_bindings_text(*conn, event_type);
  if (!text) return {};
  return parse_bindings(event_type, *text);
}

std::vector<BindingsForEvent> EventCatalog::list_all_bindings() const {
  auto conn = pool_.get();
  auto rows = db::rows::query_all(
      *conn, "SELECT event_type, sink_bindings FROM event_catalog WHERE sink_bindings != '[]' ORDER BY event_type ASC",
      [](const db::Statement& st) { return std::pair{db::rows::text(st, 0), db::rows::text(st, 1)}; });
  std::vector<BindingsForEvent> out;
  for (auto& [event_type, text] : rows) {
    auto list = parse_bindings(event_type, text);
    if (!list.empty()) out.push_back({std::move(event_type), std::move(list)});
  }
  return out;
}

}  // namespace nolva::inbox::catalog
