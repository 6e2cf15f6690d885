#include "db/schemas.hpp"

namespace nolva::db::schema {

// site_notes_fts is an external-content index over site_notes; the three
// triggers are what keep it in step, so every write to site_notes goes through
// them. The shadow-table statements are no-ops once FTS5 has made the tables.
const std::string_view kSiteMap =
    R"SQL(-- site_map pool schema (squashed from all incremental migrations)
CREATE TABLE IF NOT EXISTS site_maps (
    id TEXT PRIMARY KEY,
    domain TEXT NOT NULL UNIQUE,
    display_name TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    anti_bot_notes_md TEXT,
    auth_requirements TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    created_by_dispatch TEXT,
    last_touched_dispatch TEXT
);
CREATE INDEX IF NOT EXISTS idx_site_maps_domain ON site_maps(domain);

CREATE TABLE IF NOT EXISTS site_map_templates (
    id TEXT PRIMARY KEY,
    site_map_id TEXT NOT NULL REFERENCES site_maps(id) ON DELETE CASCADE,
    template_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    purpose TEXT,
    url_patterns_json TEXT NOT NULL,
    structure_fingerprint TEXT NOT NULL,
    fingerprint_computed_at INTEGER NOT NULL,
    auth_required INTEGER NOT NULL DEFAULT 0,
    auth_check_selector TEXT,
    stale_after_ms INTEGER,
    min_dwell_ms INTEGER NOT NULL DEFAULT 0,
    selectors_json TEXT NOT NULL,
    interactions_json TEXT,
    output_schema_json TEXT,
    sample_extraction_json TEXT,
    rate_limit_json TEXT,
    notes_md TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    created_by_dispatch TEXT NOT NULL,
    last_touched_dispatch TEXT NOT NULL,
    UNIQUE (site_map_id, template_id)
);
CREATE INDEX IF NOT EXISTS idx_templates_site ON site_map_templates(site_map_id);
CREATE INDEX IF NOT EXISTS idx_templates_kind ON site_map_templates(site_map_id, kind);
CREATE INDEX IF NOT EXISTS idx_templates_site_fingerprint ON site_map_templates(site_map_id, structure_fingerprint);

CREATE TABLE IF NOT EXISTS site_map_nav_edges (
    id TEXT PRIMARY KEY,
    site_map_id TEXT NOT NULL REFERENCES site_maps(id) ON DELETE CASCADE,
    from_template_id TEXT NOT NULL,
    to_template_id TEXT NOT NULL,
    edge_kind TEXT NOT NULL DEFAULT 'primary',
    trigger_selector TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    first_seen_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER NOT NULL,
    visit_count INTEGER NOT NULL DEFAULT 1,
    first_seen_dispatch TEXT NOT NULL,
    last_seen_dispatch TEXT NOT NULL,
    UNIQUE (site_map_id, from_template_id, to_template_id, edge_kind)
);
CREATE INDEX IF NOT EXISTS idx_nav_edges_from ON site_map_nav_edges(site_map_id, from_template_id);
CREATE INDEX IF NOT EXISTS idx_nav_edges_to ON site_map_nav_edges(site_map_id, to_template_id);

CREATE TABLE IF NOT EXISTS site_map_api_endpoints (
    id TEXT PRIMARY KEY,
    site_map_id TEXT NOT NULL REFERENCES site_maps(id) ON DELETE CASCADE,
    method TEXT NOT NULL,
    url_pattern TEXT NOT NULL,
    auth_required INTEGER NOT NULL DEFAULT 0,
    rate_limit_json TEXT,
    request_shape_json TEXT,
    response_shape_json TEXT,
    fields_of_interest TEXT,
    pagination_json TEXT,
    sample_request_json TEXT,
    sample_response_json TEXT,
    notes_md TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    created_by_dispatch TEXT NOT NULL,
    last_touched_dispatch TEXT NOT NULL,
    UNIQUE (site_map_id, method, url_pattern)
);
CREATE INDEX IF NOT EXISTS idx_api_endpoints_site ON site_map_api_endpoints(site_map_id);

CREATE TABLE IF NOT EXISTS site_map_websockets (
    id TEXT PRIMARY KEY,
    site_map_id TEXT NOT NULL REFERENCES site_maps(id) ON DELETE CASCADE,
    url_pattern TEXT NOT NULL,
    handshake_json TEXT,
    frame_taxonomy_json TEXT,
    heartbeat_json TEXT,
    notes_md TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    created_by_dispatch TEXT NOT NULL,
    last_touched_dispatch TEXT NOT NULL,
    UNIQUE (site_map_id, url_pattern)
);
CREATE INDEX IF NOT EXISTS idx_websockets_site ON site_map_websockets(site_map_id);

CREATE TABLE IF NOT EXISTS site_map_dispatch_visits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    site_map_id TEXT NOT NULL REFERENCES site_maps(id) ON DELETE CASCADE,
    dispatch_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    target_id TEXT NOT NULL,
    op TEXT NOT NULL,
    occurred_at_ms INTEGER NOT NULL,
    notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_visits_task ON site_map_dispatch_visits(dispatch_id);
CREATE INDEX IF NOT EXISTS idx_task_visits_site ON site_map_dispatch_visits(site_map_id, occurred_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_task_visits_target ON site_map_dispatch_visits(site_map_id, target_kind, target_id);

CREATE TABLE IF NOT EXISTS site_notes (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('domain', 'page', 'template', 'task_type', 'category')),
    scope_id TEXT NOT NULL,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL,
    tags_json TEXT NOT NULL DEFAULT '[]',
    priority INTEGER NOT NULL DEFAULT 0,
    source TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    created_by_dispatch TEXT
);
CREATE INDEX IF NOT EXISTS idx_site_notes_scope ON site_notes(scope_kind, scope_id);
CREATE INDEX IF NOT EXISTS idx_site_notes_priority ON site_notes(priority DESC, updated_at_ms DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS site_notes_fts USING fts5(
    title,
    body_md,
    content='site_notes',
    content_rowid='rowid',
    tokenize='unicode61'
);
CREATE TABLE IF NOT EXISTS 'site_notes_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'site_notes_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'site_notes_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'site_notes_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS site_notes_ai AFTER INSERT ON site_notes BEGIN
    INSERT INTO site_notes_fts(rowid, title, body_md) VALUES (new.rowid, new.title, new.body_md);
END;
CREATE TRIGGER IF NOT EXISTS site_notes_ad AFTER DELETE ON site_notes BEGIN
    INSERT INTO site_notes_fts(site_notes_fts, rowid, title, body_md) VALUES ('delete', old.rowid, old.title, old.body_md);
END;
CREATE TRIGGER IF NOT EXISTS site_notes_au AFTER UPDATE ON site_notes BEGIN
    INSERT INTO site_notes_fts(site_notes_fts, rowid, title, body_md) VALUES ('delete', old.rowid, old.title, old.body_md);
    INSERT INTO site_notes_fts(rowid, title, body_md) VALUES (new.rowid, new.title, new.body_md);
END;
)SQL";

}  // namespace nolva::db::schema
