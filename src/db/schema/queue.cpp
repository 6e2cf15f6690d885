#include "db/schemas.hpp"

namespace nolva::db::schema {

// No foreign keys here: catalog entries, agents and pipelines may go while the
// rows that name them stay as history.
const std::string_view kQueue =
    R"SQL(-- queue pool schema (squashed from all incremental migrations)
CREATE TABLE IF NOT EXISTS dispatch_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dispatch_id TEXT NOT NULL,
    trace_id TEXT NOT NULL,
    causation_id TEXT,
    ts_ms INTEGER NOT NULL,
    state TEXT NOT NULL,
    agent_id TEXT,
    domain TEXT,
    lane TEXT,
    task_kind TEXT,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_dispatch_events_task ON dispatch_events(dispatch_id, ts_ms);
CREATE INDEX IF NOT EXISTS idx_dispatch_events_trace ON dispatch_events(trace_id, ts_ms);
CREATE INDEX IF NOT EXISTS idx_dispatch_events_state ON dispatch_events(state, ts_ms);

CREATE TABLE IF NOT EXISTS agent_schedules (
    id TEXT PRIMARY KEY,
    owner_agent_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    target_value TEXT,
    task_kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    spec TEXT NOT NULL,
    dedup_key TEXT,
    next_fire_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    priority TEXT NOT NULL DEFAULT 'now',
    enabled INTEGER NOT NULL DEFAULT 1,
    max_runs INTEGER,
    run_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_agent_schedules_due ON agent_schedules(next_fire_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_schedules_dedup ON agent_schedules(owner_agent_id, dedup_key) WHERE dedup_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS event_catalog (
    event_type TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    description TEXT,
    schema_json TEXT NOT NULL,
    default_renderer TEXT NOT NULL DEFAULT 'kv-table',
    owner_agent TEXT,
    auto_inbox INTEGER NOT NULL DEFAULT 1,
    version INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    sink_bindings TEXT NOT NULL DEFAULT '[]',
    kind TEXT DEFAULT 'event',
    parent TEXT,
    category TEXT,
    identity_fields TEXT,
    media_fields TEXT,
    list_widget TEXT,
    detail_widget TEXT,
    card_widget TEXT,
    inbox_widget TEXT,
    hint_skill_md TEXT
);
CREATE INDEX IF NOT EXISTS idx_event_catalog_owner ON event_catalog(owner_agent);

CREATE TABLE IF NOT EXISTS inbox_items (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    dispatch_id TEXT,
    trace_id TEXT,
    source_agent TEXT,
    title TEXT NOT NULL,
    summary TEXT,
    payload_json TEXT NOT NULL,
    renderer_hint TEXT,
    catalog_version INTEGER,
    state TEXT NOT NULL DEFAULT 'unread',
    priority INTEGER NOT NULL DEFAULT 0,
    dedupe_key TEXT,
    dedupe_until INTEGER,
    created_at INTEGER NOT NULL,
    read_at INTEGER,
    acted_at INTEGER,
    acted_by TEXT,
    archived_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_inbox_state_created ON inbox_items(state, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_event_type ON inbox_items(event_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_trace ON inbox_items(trace_id);
CREATE INDEX IF NOT EXISTS idx_inbox_dedupe ON inbox_items(dedupe_key, dedupe_until) WHERE dedupe_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS agent_subscriptions (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    lanes_json TEXT,
    domains_json TEXT,
    condition_json TEXT,
    debounce_ms INTEGER,
    cooldown_ms INTEGER,
    max_concurrent INTEGER,
    routing_strategy TEXT NOT NULL DEFAULT 'broadcast',
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    match_count INTEGER NOT NULL DEFAULT 0,
    last_matched_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    priority_override TEXT
);
CREATE INDEX IF NOT EXISTS idx_subs_agent ON agent_subscriptions(agent_id, enabled);
CREATE INDEX IF NOT EXISTS idx_subs_event ON agent_subscriptions(event_type, enabled);

CREATE TABLE IF NOT EXISTS dispatch_queue (
    id TEXT PRIMARY KEY,
    trace_id TEXT NOT NULL,
    state TEXT NOT NULL,
    priority INTEGER NOT NULL,
    agent_id TEXT,
    lease_until INTEGER,
    attempt INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    task_type TEXT NOT NULL,
    lane TEXT NOT NULL,
    domain TEXT NOT NULL,
    payload TEXT NOT NULL,
    enqueued_at INTEGER NOT NULL,
    claimed_at INTEGER,
    done_at INTEGER,
    last_error TEXT,
    cancelled_by TEXT,
    cancel_reason TEXT,
    origin_conversation_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_dq_pending ON dispatch_queue(state, priority, enqueued_at) WHERE state = 'pending';
CREATE INDEX IF NOT EXISTS idx_dq_lease ON dispatch_queue(state, lease_until) WHERE state = 'claimed';
CREATE INDEX IF NOT EXISTS idx_dq_agent ON dispatch_queue(agent_id, state);
CREATE INDEX IF NOT EXISTS idx_dq_trace ON dispatch_queue(trace_id);
CREATE INDEX IF NOT EXISTS idx_dq_open ON dispatch_queue(state, priority, agent_id) WHERE state IN ('pending', 'claimed');
CREATE INDEX IF NOT EXISTS idx_dq_ended ON dispatch_queue(done_at) WHERE state IN ('failed', 'cancelled');
CREATE INDEX IF NOT EXISTS idx_event_catalog_has_bindings ON event_catalog(event_type) WHERE sink_bindings != '[]';

CREATE TABLE IF NOT EXISTS sink_dlq (
    id TEXT PRIMARY KEY,
    dispatch_id TEXT NOT NULL,
    trace_id TEXT,
    event_type TEXT NOT NULL,
    sink_id TEXT NOT NULL,
    sink_version_when_failed TEXT NOT NULL,
    trigger TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    error TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    event_time_ms INTEGER,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sink_dlq_task ON sink_dlq(dispatch_id);
CREATE INDEX IF NOT EXISTS idx_sink_dlq_sink ON sink_dlq(sink_id, created_at);

CREATE TABLE IF NOT EXISTS js_pipelines (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 0,
    entry_file TEXT NOT NULL DEFAULT 'src/index.js',
    dir_path TEXT NOT NULL,
    trigger_json TEXT,
    params_schema_json TEXT,
    source_hash TEXT NOT NULL DEFAULT '',
    bundle_hash TEXT NOT NULL DEFAULT '',
    version INTEGER NOT NULL DEFAULT 1,
    created_by TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    timeout_ms INTEGER,
    project_id TEXT,
    approved_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_js_pipelines_enabled ON js_pipelines(enabled, updated_at_ms DESC);

CREATE TABLE IF NOT EXISTS js_pipeline_runs (
    id TEXT PRIMARY KEY,
    pipeline_id TEXT NOT NULL,
    started_at_ms INTEGER NOT NULL,
    finished_at_ms INTEGER,
    status TEXT NOT NULL,
    trigger_kind TEXT NOT NULL DEFAULT 'manual',
    result_json TEXT,
    error_text TEXT,
    elapsed_ms INTEGER,
    group_id TEXT,
    segment INTEGER,
    effects_json TEXT,
    source_snapshot TEXT
);
CREATE INDEX IF NOT EXISTS idx_js_pipeline_runs_pid ON js_pipeline_runs(pipeline_id, started_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_catalog_parent_kind ON event_catalog(parent, kind);

CREATE TABLE IF NOT EXISTS aggregator_state (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    group_id TEXT NOT NULL,
    page_count INTEGER NOT NULL DEFAULT 0,
    max_pages INTEGER NOT NULL DEFAULT 20,
    timeout_ms INTEGER NOT NULL DEFAULT 60000,
    pages_json TEXT NOT NULL DEFAULT '[]',
    started_at_ms INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'accumulating' CHECK (status IN ('accumulating', 'fired', 'expired_empty')),
    fired_at_ms INTEGER,
    fired_dispatch_id TEXT,
    representative_origin_conversation_id TEXT,
    representative_task_id TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_aggregator_active ON aggregator_state(event_type, group_id) WHERE status = 'accumulating';
CREATE INDEX IF NOT EXISTS idx_aggregator_pending ON aggregator_state(started_at_ms) WHERE status = 'accumulating';
CREATE INDEX IF NOT EXISTS idx_dq_origin_conv_active ON dispatch_queue(origin_conversation_id, state) WHERE origin_conversation_id IS NOT NULL AND state IN ('pending', 'claimed');
)SQL";

}  // namespace nolva::db::schema
