#include "db/pool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "log/logging.hpp"
#include "db/schemas.hpp"
#include "runtime/runtime.hpp"

namespace nolva::db {

namespace {

std::atomic<uint64_t> g_memory_db_seq{0};

struct AdditiveColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

constexpr std::array kDatasetColumns{
    AdditiveColumn{"dataset_fields", "description", "TEXT"},
    AdditiveColumn{"dataset_fields", "hidden", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"dataset_fields", "statistic", "TEXT"},
    AdditiveColumn{"dataset_fields", "required", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"dataset_fields", "unique_value", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"dataset_fields", "default_json", "TEXT"},
    AdditiveColumn{"dataset_fields", "is_computed", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"dataset_fields", "has_error", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"dataset_views", "column_meta_json", "TEXT"},
    AdditiveColumn{"dataset_views", "layout_json", "TEXT"},
};

constexpr std::array kQueueColumns{
    AdditiveColumn{"js_pipelines", "project_id", "TEXT"},
    AdditiveColumn{"js_pipelines", "approved_version", "TEXT"},
};

constexpr std::array kRagColumns{
    AdditiveColumn{"kb_doc_state", "published_version", "INTEGER NOT NULL DEFAULT 0"},
    AdditiveColumn{"kb_doc_state", "published_hash", "TEXT"},
};

// Table, column and type come from the fixed lists above, never from input:
// DDL cannot take bound parameters.
bool add_missing_column(Connection& conn, const AdditiveColumn& c) {
  if (has_column(conn, c.table, c.column)) return false;
  conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.type));
  return true;
}

}  // namespace

namespace {

struct ScopeInfo {
  std::string_view name;   // text form in logs
  std::string_view label;  // schema label
  const std::string_view* schema;
};

// Indexed by PoolScope.
constexpr std::array<ScopeInfo, 5> kScopes{{
    {"Business", "business", &schema::kBusiness},
    {"Rag", "rag", &schema::kRag},
    {"Queue", "queue", &schema::kQueue},
    {"SiteMap", "site_map", &schema::kSiteMap},
    {"Dataset", "dataset", &schema::kDataset},
}};

}  // namespace

std::string_view scope_name(PoolScope s) { return kScopes.at(static_cast<std::size_t>(s)).name; }
std::string_view scope_label(PoolScope s) { return kScopes.at(static_cast<std::size_t>(s)).label; }
std::string_view scope_schema(PoolScope s) {
  return *kScopes.at(static_cast<std::size_t>(s)).schema;
}

std::size_t max_pool_size(std::size_t physical_cores) {
  return std::clamp<std::size_t>(std::max<std::size_t>(physical_cores, 2) * 2, 8, 24);
}

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
  return conn
      .query_scalar<bool>("SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2", table,
                          column)
      .value_or(false);
}

void DbPool::on_acquire(Connection& conn) {
  // Set explicitly: the distribution's SQLite defaults to synchronous=FULL.
  conn.exec(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA busy_timeout = 15000;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA wal_autocheckpoint = 1000;"
      "PRAGMA foreign_keys = ON;");
}

void DbPool::apply_schema(Connection& conn, std::string_view label, std::string_view schema,
                          bool set_version) {
  conn.exec(schema);
  if (set_version) {
    std::optional<int64_t> v;
    try {
      v = conn.query_scalar<int64_t>("PRAGMA user_version");
    } catch (const DbError&) {
    }
    if (!v || *v <= 0) {
      try {
        conn.exec("PRAGMA user_version = 1");
      } catch (const DbError&) {
        // The version is informative only; the schema itself is in place.
      }
    }
  }
  logging::get("db::pool")->info("DB schema applied (squashed mode) pool={}", label);
}

void DbPool::ensure_business_additive_columns(Connection& conn) {
  const AdditiveColumn via{"agent_call_log", "via", "TEXT"};
  if (add_missing_column(conn, via)) {
    logging::get("db::pool")
        ->info("business: added column table={} column={}", via.table, via.column);
  }
}

void DbPool::ensure_dataset_additive_columns(Connection& conn) {
  for (const auto& c : kDatasetColumns) add_missing_column(conn, c);
}

void DbPool::ensure_queue_additive_columns(Connection& conn) {
  for (const auto& c : kQueueColumns) add_missing_column(conn, c);
}

void DbPool::ensure_rag_additive_columns(Connection& conn) {
  for (const auto& c : kRagColumns) add_missing_column(conn, c);
}

DbPool DbPool::open(const std::string& path, PoolScope scope) {
  refuse_empty_database_file(path);
  PoolOptions o;
  const bool memory = path == ":memory:";
  o.path = memory ? fmt::format("file:nolva_memdb_{}?mode=memory&cache=shared",
                                g_memory_db_seq.fetch_add(1))
                  : path;
  o.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  o.max_size = max_pool_size(physical_cores());
  o.min_idle = 2;
  o.expire_connections = !memory;
  o.on_acquire = &DbPool::on_acquire;
  const std::size_t max_size = o.max_size;

  DbPool pool(ConnectionPool::build(std::move(o), kGetTimeout), scope);
  logging::get("db::pool")
      ->info(
          "SQLite pool initialised (WAL, synchronous=NORMAL, busy_timeout=15s) db_path={} "
          "max_size={} scope={}",
          path, max_size, scope_name(scope));

  auto conn = pool.get();
  const bool versioned = scope != PoolScope::Dataset;
  apply_schema(*conn, scope_label(scope), scope_schema(scope), versioned);
  switch (scope) {
    case PoolScope::Business:
      ensure_business_additive_columns(*conn);
      break;
    case PoolScope::Dataset:
      ensure_dataset_additive_columns(*conn);
      break;
    case PoolScope::Queue:
      ensure_queue_additive_columns(*conn);
      break;
    case PoolScope::Rag:
      ensure_rag_additive_columns(*conn);
      break;
    case PoolScope::SiteMap:
      break;
  }
  return pool;
}

PooledConnection DbPool::get() const {
  runtime::assert_not_on_io_thread("DbPool::get");
  try {
    return pool_->get(kGetTimeout);
  } catch (const PoolTimeoutError& e) {
    throw PoolTimeoutError(fmt::format("db pool: failed to get connection within {}s: {} "
                                       "(size={}, idle={})",
                                       kGetTimeout.count(), e.what(), e.size(), e.idle()),
                           e.size(), e.idle());
  }
}

DbBundle DbBundle::open(const std::string& business, const std::string& rag,
                        const std::string& queue, const std::string& site_map,
                        const std::string& dataset) {
  const std::array<std::pair<std::string_view, const std::string*>, 5> paths{{
      {"business", &business},
      {"rag", &rag},
      {"queue", &queue},
      {"site_map", &site_map},
      {"dataset", &dataset},
  }};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      const std::string& p = *paths[i].second;
      if (p == *paths[j].second && p != ":memory:") {
        throw DbError(
            fmt::format("五池路径禁共享: {} 与 {} 都指向 '{}'", paths[i].first, paths[j].first, p));
      }
    }
  }
  auto b = DbPool::open(business, PoolScope::Business);
  auto r = DbPool::open(rag, PoolScope::Rag);
  auto q = DbPool::open(queue, PoolScope::Queue);
  auto s = DbPool::open(site_map, PoolScope::SiteMap);
  auto d = DbPool::open(dataset, PoolScope::Dataset);
  return DbBundle{std::move(b), std::move(r), std::move(q), std::move(s), std::move(d)};
}

}  // namespace nolva::db
