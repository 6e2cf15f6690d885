#include "db/schemas.hpp"

namespace nolva::db::schema {

// This file holds the user's core data and is never rebuilt: every statement
// is idempotent, the origin back-fill included.
const std::string_view kDataset = R"SQL(-- dataset.db — 第五池:数据集(多维表格)存储。
CREATE TABLE IF NOT EXISTS datasets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    identity_fields_json TEXT NOT NULL DEFAULT '[]',
    display_name TEXT,
    folder TEXT,
    row_count INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dataset_folders (
    path TEXT PRIMARY KEY,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dataset_fields (
    id TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    type TEXT NOT NULL DEFAULT 'text',
    options_json TEXT,
    source TEXT NOT NULL DEFAULT 'agent',
    indexed INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    width INTEGER,
    hidden INTEGER NOT NULL DEFAULT 0,
    statistic TEXT,
    required INTEGER NOT NULL DEFAULT 0,
    unique_value INTEGER NOT NULL DEFAULT 0,
    default_json TEXT,
    is_computed INTEGER NOT NULL DEFAULT 0,
    has_error INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_dataset_fields_dataset_key ON dataset_fields(dataset_id, key);

CREATE TABLE IF NOT EXISTS dataset_rows (
    id TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    identity_key TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    human_json TEXT NOT NULL DEFAULT '{}',
    first_seen_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER NOT NULL,
    update_count INTEGER NOT NULL DEFAULT 1,
    archived INTEGER NOT NULL DEFAULT 0,
    origin_conversation_id TEXT,
    task_id TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_dataset_rows_identity ON dataset_rows(dataset_id, identity_key);
CREATE INDEX IF NOT EXISTS idx_dataset_rows_recency ON dataset_rows(dataset_id, last_seen_at_ms DESC, id);

CREATE TABLE IF NOT EXISTS dataset_row_origins (
    row_id TEXT NOT NULL REFERENCES dataset_rows(id) ON DELETE CASCADE,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    origin_conversation_id TEXT NOT NULL,
    first_seen_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER NOT NULL,
    task_id TEXT,
    PRIMARY KEY (row_id, origin_conversation_id)
);
CREATE INDEX IF NOT EXISTS idx_dataset_row_origins_session ON dataset_row_origins(origin_conversation_id, dataset_id, last_seen_at_ms DESC, row_id);
CREATE INDEX IF NOT EXISTS idx_dataset_row_origins_dataset_session ON dataset_row_origins(dataset_id, origin_conversation_id, last_seen_at_ms DESC, row_id);

-- Rows written before the origins table existed keep their current attribution.
INSERT OR IGNORE INTO dataset_row_origins
    (row_id, dataset_id, origin_conversation_id, first_seen_at_ms, last_seen_at_ms, task_id)
SELECT id, dataset_id, origin_conversation_id, first_seen_at_ms, last_seen_at_ms, task_id
FROM dataset_rows
WHERE origin_conversation_id IS NOT NULL AND TRIM(origin_conversation_id) != '';

CREATE TABLE IF NOT EXISTS dataset_media (
    id TEXT PRIMARY KEY,
    row_id TEXT NOT NULL REFERENCES dataset_rows(id) ON DELETE CASCADE,
    dataset_id TEXT NOT NULL,
    field_key TEXT NOT NULL,
    source_url TEXT NOT NULL,
    url_hash TEXT NOT NULL,
    rel_path TEXT,
    mime TEXT,
    size_bytes INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    queued_at_ms INTEGER NOT NULL,
    started_at_ms INTEGER,
    fetched_at_ms INTEGER,
    UNIQUE (row_id, field_key, url_hash)
);
CREATE INDEX IF NOT EXISTS idx_dsm_status ON dataset_media(status, queued_at_ms);
CREATE INDEX IF NOT EXISTS idx_dsm_row ON dataset_media(row_id);
CREATE INDEX IF NOT EXISTS idx_dsm_hash ON dataset_media(url_hash);

CREATE TABLE IF NOT EXISTS dataset_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS dataset_views (
    id TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'grid',
    filter_json TEXT,
    sort_json TEXT,
    group_by TEXT,
    visible_fields_json TEXT,
    column_meta_json TEXT,
    layout_json TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dataset_views_dataset ON dataset_views(dataset_id);

CREATE TABLE IF NOT EXISTS dataset_trash (
    id TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    snapshot_json TEXT NOT NULL,
    deleted_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dataset_trash_dataset_kind ON dataset_trash(dataset_id, kind, deleted_at_ms DESC);

CREATE TABLE IF NOT EXISTS dataset_row_history (
    id TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    row_id TEXT NOT NULL,
    field_key TEXT NOT NULL,
    before_json TEXT NOT NULL,
    after_json TEXT NOT NULL,
    actor TEXT NOT NULL,
    at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dataset_row_history_row_cursor ON dataset_row_history(dataset_id, row_id, at_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_dataset_row_history_retention ON dataset_row_history(at_ms);

CREATE TABLE IF NOT EXISTS dataset_row_orders (
    view_id TEXT NOT NULL REFERENCES dataset_views(id) ON DELETE CASCADE,
    row_id TEXT NOT NULL REFERENCES dataset_rows(id) ON DELETE CASCADE,
    order_value REAL NOT NULL,
    PRIMARY KEY (view_id, row_id)
);
CREATE INDEX IF NOT EXISTS idx_dataset_row_orders_view_order ON dataset_row_orders(view_id, order_value, row_id);
)SQL";

}  // namespace nolva::db::schema
