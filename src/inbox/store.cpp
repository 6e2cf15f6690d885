#include "inbox/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/row_read.hpp"
#include "db/sqlite.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace nolva::inbox::store {

namespace bj = boost::json;

namespace {

constexpr std::string_view kColumns =
    "SELECT id, event_type, dispatch_id, trace_id, source_agent, title, summary, payload_json, "
    "renderer_hint, catalog_version, state, priority, dedupe_key, dedupe_until, created_at, "
    "read_at, acted_at, acted_by, archived_at FROM inbox_items";

InboxItem row_to_item(const db::Statement& st) {
  InboxItem item;
  item.id = db::rows::text(st, 0);
  item.event_type = db::rows::text(st, 1);
  item.dispatch_id = st.column_opt_text(2);
  item.trace_id = st.column_opt_text(3);
  item.source_agent = st.column_opt_text(4);
  item.title = db::rows::text(st, 5);
  item.summary = st.column_opt_text(6);
  auto parsed = util::json::parse(db::rows::text(st, 7));
  item.payload_json = parsed ? std::move(parsed->value) : bj::value(nullptr);
  item.renderer_hint = st.column_opt_text(8);
  if (auto v = st.column_opt_int64(9)) item.catalog_version = static_cast<uint32_t>(*v);
  item.state = db::rows::text(st, 10);
  item.priority = static_cast<uint8_t>(db::rows::integer(st, 11));
  item.dedupe_key = st.column_opt_text(12);
  item.dedupe_until = st.column_opt_int64(13);
  item.created_at = db::rows::integer(st, 14);
  item.read_at = st.column_opt_int64(15);
  item.acted_at = st.column_opt_int64(16);
  item.acted_by = st.column_opt_text(17);
  item.archived_at = st.column_opt_int64(18);
  return item;
}

template <class T>
void put_opt(bj::object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

bj::object to_json(const InboxItem& item) {
  bj::object o;
  o["id"] = item.id;
  o["event_type"] = item.event_type;
  put_opt(o, "dispatch_id", item.dispatch_id);
  put_opt(o, "trace_id", item.trace_id);
  put_opt(o, "source_agent", item.source_agent);
  o["title"] = item.title;
  put_opt(o, "summary", item.summary);
  o["payload_json"] = item.payload_json;
  put_opt(o, "renderer_hint", item.renderer_hint);
  put_opt(o, "catalog_version", item.catalog_version);
  o["state"] = item.state;
  o["priority"] = item.priority;
  put_opt(o, "dedupe_key", item.dedupe_key);
  put_opt(o, "dedupe_until", item.dedupe_until);
  o["created_at"] = item.created_at;
  put_opt(o, "read_at", item.read_at);
  put_opt(o, "acted_at", item.acted_at);
  put_opt(o, "acted_by", item.acted_by);
  put_opt(o, "archived_at", item.archived_at);
  return o;
}

std::string canonical_json(const bj::value& v) {
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      out += canonical_json(e);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : v.get_object()) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    std::string out = "{";
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out += ',';
      first = false;
      util::json::append_quoted(out, kv->key());
      out += ':';
      out += canonical_json(kv->value());
    }
    return out + "}";
  }
  return util::json::dump(v);
}

std::string dedupe_key(std::string_view event_type, const bj::value& payload) {
  return fmt::format("{}:{}", event_type, util::sha256_hex(canonical_json(payload)));
}

DedupeOutcome InboxStore::deliver_or_dedupe(NewInboxItem item, int64_t now_ms,
                                            std::optional<int64_t> window_ms) const {
  const auto key = dedupe_key(item.event_type, item.payload);
  const int64_t window = window_ms.value_or(kDefaultDedupeWindowMs);
  int64_t until = 0;
  if (__builtin_add_overflow(now_ms, window, &until)) until = std::numeric_limits<int64_t>::max();
  auto conn = pool_.get();
  db::Transaction tx(*conn);
  auto found = db::rows::query_one(
      *conn,
      "SELECT id, priority FROM inbox_items WHERE dedupe_key = ?1 AND dedupe_until IS NOT NULL "
      "AND dedupe_until > ?2 ORDER BY created_at DESC LIMIT 1",
      [](const db::Statement& st) { return std::pair{st.column_text(0), st.column_int64(1)}; }, key,
      now_ms);
  if (found) {
    const auto& [id, stored_priority] = *found;
    try {
      conn->execute(
          "UPDATE inbox_items SET priority = ?1, title = ?2, summary = ?3, dedupe_until = ?4 "
          "WHERE id = ?5",
          std::max<int64_t>(stored_priority, item.priority), item.title, item.summary, until, id);
    } catch (const db::DbError& e) {
      throw db::DbError(fmt::format("inbox_items dedupe update {}: {}", id, e.what()), e.code());
    }
    tx.commit();
    return {DedupeOutcome::Kind::Deduped, id};
  }
  const std::string id = "inbox_" + util::uuid_v4();
  const std::string payload = util::json::dump(item.payload);
  try {
    auto st = conn->prepare(
        "INSERT INTO inbox_items (id, event_type, dispatch_id, trace_id, source_agent, title, "
        "summary, payload_json, renderer_hint, catalog_version, state, priority, dedupe_key, "
        "dedupe_until, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'unread', ?11, "
        "?12, ?13, ?14)");
    std::optional<int64_t> version;
    if (item.catalog_version) version = *item.catalog_version;
    st.bind_all(id, item.event_type, item.dispatch_id, item.trace_id, item.source_agent, item.title,
                item.summary, payload, item.renderer_hint, version,
                static_cast<int64_t>(item.priority), key, until, now_ms);
    st.run();
  } catch (const db::DbError& e) {
    throw db::DbError(fmt::format("inbox_items insert {}: {}", id, e.what()), e.code());
  }
  tx.commit();
  return {DedupeOutcome::Kind::Inserted, id};
}

std::vector<InboxItem> InboxStore::list(const ListFilter& filter) const {
  const std::size_t limit = std::min(filter.limit.value_or(kDefaultListLimit), kMaxListLimit);
  std::string sql(kColumns);
  sql += " WHERE 1=1";
  std::vector<std::string> states;
  if (filter.states) {
    for (const auto& s : *filter.states)
      if (!s.empty() && std::find(states.begin(), states.end(), s) == states.end()) states.push_back(s);
  }
  if (!states.empty()) {
    sql += " AND state IN (";
    for (std::size_t i = 0; i < states.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  if (filter.event_type) sql += " AND event_type = ?";
  if (filter.trace_id) sql += " AND trace_id = ?";
  if (filter.before) sql += " AND created_at < ?";
  sql += " ORDER BY created_at DESC LIMIT ?";
  auto conn = pool_.get();
  auto st = conn->prepare(sql);
  int i = 0;
  for (const auto& s : states) st.bind(++i, s);
  if (filter.event_type) st.bind(++i, *filter.event_type);
  if (filter.trace_id) st.bind(++i, *filter.trace_id);
  if (filter.before) st.bind(++i, *filter.before);
  st.bind(++i, static_cast<int64_t>(limit));
  std::vector<InboxItem> out;
  while (st.step()) out.push_back(row_to_item(st));
  return out;
}

std::optional<InboxItem> InboxStore::get(const std::string& id) const {
  auto conn = pool_.get();
  return db::rows::query_one(*conn, std::string(kColumns) + " WHERE id = ?1", row_to_item, id);
}

uint32_t InboxStore::unread_count() const {
  auto conn = pool_.get();
  return static_cast<uint32_t>(
      conn->query_scalar<int64_t>("SELECT COUNT(*) FROM inbox_items WHERE state = ?1", "unread")
          .value_or(0));
}

bool InboxStore::mark_read(const std::string& id, int64_t now_ms) const {
  auto conn = pool_.get();
  return conn->execute(
             "UPDATE inbox_items SET state = 'read', read_at = COALESCE(read_at, ?2) "
             "WHERE id = ?1 AND state = 'unread'",
             id, now_ms) > 0;
}

bool InboxStore::mark_acted(const std::string& id, const std::string& acted_by, int64_t now_ms) const {
  auto conn = pool_.get();
  return conn->execute(
             "UPDATE inbox_items SET state = 'acted', acted_at = ?3, acted_by = ?2, "
             "read_at = COALESCE(read_at, ?3) WHERE id = ?1 AND state IN ('unread', 'read')",
             id, acted_by, now_ms) > 0;
}

bool InboxStore::archive(const std::string& id, int64_t now_ms) const {
  auto conn = pool_.get();
  return conn->execute(
             "UPDATE inbox_items SET state = 'archived', archived_at = ?2 "
             "WHERE id = ?1 AND state != 'archived'",
             id, now_ms) > 0;
}

}  // namespace nolva::inbox::store

namespace nolva::inbox::cleanup {

uint64_t cleanup_old_inbox(db::Connection& conn, int64_t now_ms) {
  constexpr int64_t kArchivedKeepMs = 604'800'000;
  constexpr int64_t kActedKeepMs = 2'592'000'000;
  const auto archived = conn.execute(
      "DELETE FROM inbox_items WHERE state = 'archived' AND archived_at IS NOT NULL "
      "AND archived_at < ?1",
      now_ms - kArchivedKeepMs);
  const auto acted = conn.execute(
      "DELETE FROM inbox_items WHERE state = 'acted' AND acted_at IS NOT NULL AND acted_at < ?1",
      now_ms - kActedKeepMs);
  return static_cast<uint64_t>(archived + acted);
}

}  // namespace nolva::inbox::cleanup
