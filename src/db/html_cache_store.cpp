#include "db/html_cache_store.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "db/row_read.hpp"
#include "util/json.hpp"

namespace nolva::db::html_cache_store {

namespace json = boost::json;

std::string metadata_to_json(const CacheMetadata& m) {
  json::object o;
  json::array tags;
  for (const auto& t : m.tags) tags.emplace_back(t);
  o["tags"] = std::move(tags);
  o["agent_id"] = m.agent_id ? json::value(*m.agent_id) : json::value(nullptr);
  o["conversation_id"] = m.conversation_id ? json::value(*m.conversation_id) : json::value(nullptr);
  return util::json::dump(o);
}

CacheMetadata metadata_from_json(std::string_view text) {
  CacheMetadata m;
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return m;
  const auto& o = v.get_object();
  if (const auto* tags = o.if_contains("tags"); tags && tags->is_array()) {
    for (const auto& t : tags->get_array()) {
      if (t.is_string()) m.tags.emplace_back(t.get_string());
    }
  }
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto* f = o.if_contains(key);
    if (f && f->is_string()) return std::string(f->get_string());
    return std::nullopt;
  };
  m.agent_id = text_of("agent_id");
  m.conversation_id = text_of("conversation_id");
  return m;
}

void upsert(Connection& conn, const CacheEntry& e) {
  const std::string metadata = metadata_to_json(e.metadata);
  conn.execute(
      "INSERT INTO html_cache_entries (id, url, final_url, title, raw_html_zst, compressed, "
      "raw_html_size, markdown, create_time, last_use, access_count, client_id, metadata_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(id) DO UPDATE SET url = excluded.url, final_url = excluded.final_url, "
      "title = excluded.title, raw_html_zst = excluded.raw_html_zst, "
      "compressed = excluded.compressed, raw_html_size = excluded.raw_html_size, "
      "markdown = excluded.markdown, last_use = excluded.last_use, "
      "access_count = excluded.access_count, client_id = excluded.client_id, "
      "metadata_json = excluded.metadata_json",
      e.id, e.url, e.final_url, e.title, Blob{e.raw_html}, e.compressed, e.raw_html_size,
      e.markdown, e.create_time, e.last_use, e.access_count, e.client_id, metadata);
}

std::vector<CacheEntry> load_all(Connection& conn, int64_t limit) {
  auto st = conn.prepare(
      "SELECT id, url, final_url, title, raw_html_zst, compressed, raw_html_size, markdown, "
      "create_time, last_use, access_count, client_id, metadata_json "
      "FROM html_cache_entries ORDER BY last_use DESC LIMIT ?1");
  st.bind_all(limit);
  std::vector<CacheEntry> out;
  while (st.step()) {
    CacheEntry e;
    e.metadata = metadata_from_json(st.is_null(12) ? std::string() : st.column_text(12));
    for (int col : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}) rows::require(st, col);
    e.id = st.column_text(0);
    e.url = st.column_text(1);
    e.final_url = st.column_text(2);
    e.title = st.column_text(3);
    e.raw_html = st.column_blob(4);
    e.compressed = st.column_int64(5) != 0;
    e.raw_html_size = st.column_int64(6);
    e.markdown = st.column_text(7);
    e.create_time = st.column_int64(8);
    e.last_use = st.column_int64(9);
    e.access_count = st.column_int64(10);
    e.client_id = st.column_text(11);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nolva::db::html_cache_store
