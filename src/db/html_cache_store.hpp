#pragma once

// The disk mirror of the page-snapshot cache: `html_cache_entries` of the
// business database. The cache writes each entry it stores or touches and
// reads the most recently used ones back when it starts.
//
// Runs on a connection the caller took from the business pool (blocking).
// SQLite failures are thrown unchanged as DbError.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::db::html_cache_store {

struct CacheMetadata {
  std::vector<std::string> tags;
  std::optional<std::string> agent_id;
  std::optional<std::string> conversation_id;
};

struct CacheEntry {
  std::string id;
  std::string url;        // as requested
  std::string final_url;  // after redirects
  std::string title;
  std::vector<unsigned char> raw_html;  // as stored; compressed when `compressed`
  bool compressed = false;
  int64_t raw_html_size = 0;  // of the uncompressed HTML
  std::string markdown;
  int64_t create_time = 0;
  int64_t last_use = 0;
  int64_t access_count = 0;
  std::string client_id;
  CacheMetadata metadata;
};

// {"tags":[…],"agent_id":…|null,"conversation_id":…|null}, compact, in this order.
std::string metadata_to_json(const CacheMetadata& m);
// Lenient: text that is not JSON gives empty metadata; only string tags count.
CacheMetadata metadata_from_json(std::string_view text);

// Inserts, or replaces every column of the row with the same id except
// create_time (an entry keeps its first creation time).
void upsert(Connection& conn, const CacheEntry& entry);
// The `limit` most recently used entries, most recent first. A column that
// does not convert fails the whole load; malformed metadata never does.
std::vector<CacheEntry> load_all(Connection& conn, int64_t limit);

}  // namespace nolva::db::html_cache_store
