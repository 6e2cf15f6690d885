#include "db/schemas.hpp"

namespace nolva::db::schema {

// Tables are created before the indexes and tables that refer to them
// (`projects` before `conversations` and `tasks`).
const std::string_view kBusiness =
    R"SQL(-- business pool schema (squashed from all incremental migrations)
CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS file_cache (
    hash TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    file_size INTEGER,
    mime_type TEXT,
    parsed_text TEXT NOT NULL,
    parsed_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS export_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identity_id TEXT NOT NULL,
    export_type TEXT NOT NULL,
    filename TEXT NOT NULL,
    file_path TEXT NOT NULL,
    row_count INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sub_agents (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    identity_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    system_prompt TEXT NOT NULL,
    tools TEXT NOT NULL DEFAULT '[]',
    instruction TEXT,
    dispatch_subscriptions TEXT,
    config TEXT,
    memory TEXT,
    total_dispatches_processed INTEGER DEFAULT 0,
    total_tokens_used INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    ended_at DATETIME,
    worker_count INTEGER NOT NULL DEFAULT 2,
    slot_capacity INTEGER NOT NULL DEFAULT 10,
    created_by TEXT,
    skills TEXT
);
CREATE TABLE IF NOT EXISTS unhandled_dispatches (
    id TEXT PRIMARY KEY,
    task_type TEXT NOT NULL,
    task_data TEXT NOT NULL,
    reason TEXT NOT NULL,
    consumed_by TEXT,
    consumed_at DATETIME,
    expires_at DATETIME NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sub_agents_identity ON sub_agents(identity_id, status);
CREATE INDEX IF NOT EXISTS idx_unhandled_expires ON unhandled_dispatches(expires_at);

CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    type TEXT NOT NULL DEFAULT 'project',
    content TEXT NOT NULL,
    access_count INTEGER DEFAULT 0,
    last_accessed DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    embedding BLOB,
    embedding_dim INTEGER,
    embedding_provider_id TEXT,
    embedding_status TEXT NOT NULL DEFAULT 'pending'
);
CREATE TABLE IF NOT EXISTS memory_consolidation_log (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    phase TEXT NOT NULL,
    input_count INTEGER NOT NULL DEFAULT 0,
    output_count INTEGER NOT NULL DEFAULT 0,
    merged_count INTEGER NOT NULL DEFAULT 0,
    deleted_count INTEGER NOT NULL DEFAULT 0,
    tokens_used INTEGER DEFAULT 0,
    duration_ms INTEGER,
    status TEXT NOT NULL DEFAULT 'running',
    error_message TEXT,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME
);
CREATE TABLE IF NOT EXISTS memory_consolidation_lock (
    identity_id TEXT PRIMARY KEY,
    locked_by TEXT NOT NULL,
    locked_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_snapshots (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    snapshot_data TEXT NOT NULL,
    memory_count INTEGER NOT NULL,
    consolidation_id TEXT REFERENCES memory_consolidation_log(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memories_identity ON memories(identity_id, type);
CREATE INDEX IF NOT EXISTS idx_memories_updated ON memories(identity_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_consolidation_identity ON memory_consolidation_log(identity_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_snapshots_identity ON memory_snapshots(identity_id, created_at DESC);

CREATE TABLE IF NOT EXISTS customer_profiles (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    partner_agent_id TEXT NOT NULL DEFAULT '',
    conversation_id TEXT NOT NULL,
    partner_name TEXT NOT NULL DEFAULT '',
    facts TEXT NOT NULL DEFAULT '',
    playbook TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_cp_partner ON customer_profiles(partner_agent_id);
CREATE INDEX IF NOT EXISTS idx_cp_conv ON customer_profiles(conversation_id);
CREATE TABLE IF NOT EXISTS customer_notes (
    id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL REFERENCES customer_profiles(id),
    author TEXT NOT NULL DEFAULT 'agent',
    content TEXT NOT NULL,
    tags TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    kind TEXT NOT NULL DEFAULT 'note',
    updated_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_cn_profile ON customer_notes(profile_id, created_at DESC);

CREATE TABLE IF NOT EXISTS conversation_slots (
    conversation_id TEXT PRIMARY KEY,
    messages_json TEXT NOT NULL DEFAULT '[]',
    compacted_summary TEXT,
    message_count INTEGER DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    peer_agent_id TEXT NOT NULL DEFAULT '',
    peer_name TEXT,
    context_data TEXT,
    surfaced_memory_ids TEXT
);

CREATE TABLE IF NOT EXISTS approval_requests (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    agent_name TEXT NOT NULL DEFAULT '',
    conversation_id TEXT,
    task_type TEXT,
    title TEXT NOT NULL,
    context TEXT NOT NULL DEFAULT '',
    question TEXT NOT NULL,
    options TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    response TEXT,
    responded_at TEXT,
    injected INTEGER NOT NULL DEFAULT 0,
    priority TEXT NOT NULL DEFAULT 'normal',
    expires_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    kind TEXT,
    payload TEXT,
    resource_id TEXT,
    dispatch_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_approval_requests_identity_status ON approval_requests(identity_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_requests_agent ON approval_requests(agent_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_requests_conversation ON approval_requests(conversation_id);
CREATE INDEX IF NOT EXISTS idx_approval_requests_injection_pending ON approval_requests(agent_id, conversation_id, status) WHERE injected = 0;
CREATE TABLE IF NOT EXISTS approval_grants (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    scope_id TEXT,
    subject TEXT NOT NULL,
    fingerprint TEXT,
    granted_from TEXT,
    granted_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT,
    revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_approval_grants_lookup ON approval_grants(identity_id, revoked_at, scope, scope_id);
CREATE TABLE IF NOT EXISTS approval_scopes (
    approval_id TEXT PRIMARY KEY,
    scope_conversation_id TEXT,
    origin_agent_name TEXT,
    task_id TEXT,
    subject TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_approval_scopes_conv ON approval_scopes(scope_conversation_id);
CREATE INDEX IF NOT EXISTS idx_approval_requests_dispatch_status ON approval_requests(dispatch_id, status) WHERE dispatch_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS nolva_service_drafts (
    id TEXT PRIMARY KEY,
    vault_file_id TEXT NOT NULL,
    vault_file_blob_hash TEXT NOT NULL,
    source_chunk_ids TEXT NOT NULL,
    name TEXT NOT NULL,
    cover_image TEXT,
    summary TEXT,
    price INTEGER,
    price_min INTEGER,
    unit TEXT,
    price_range TEXT,
    tags TEXT,
    media TEXT,
    content_md TEXT NOT NULL DEFAULT '',
    internal_md TEXT,
    confidence REAL NOT NULL DEFAULT 0,
    warnings TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    published_at INTEGER,
    published_service_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_nsdrafts_vault ON nolva_service_drafts(vault_file_id);
CREATE INDEX IF NOT EXISTS idx_nsdrafts_status ON nolva_service_drafts(status);
CREATE INDEX IF NOT EXISTS idx_nsdrafts_confidence ON nolva_service_drafts(confidence DESC);
CREATE INDEX IF NOT EXISTS idx_nsdrafts_blob ON nolva_service_drafts(vault_file_blob_hash);
CREATE INDEX IF NOT EXISTS idx_nsdrafts_published ON nolva_service_drafts(published_service_id);

CREATE TABLE IF NOT EXISTS dispatch_results (
    correlation_id TEXT PRIMARY KEY,
    dispatch_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    task_type TEXT NOT NULL,
    status TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    data TEXT,
    error TEXT,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    elapsed_ms INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    finished_at INTEGER NOT NULL,
    task_id TEXT,
    plan_step_id TEXT,
    instruction TEXT,
    caller_agent_id TEXT,
    caller_context TEXT,
    task_snapshot TEXT
);
CREATE INDEX IF NOT EXISTS idx_dispatch_results_agent ON dispatch_results(agent_id);
CREATE INDEX IF NOT EXISTS idx_dispatch_results_task_type ON dispatch_results(task_type);
CREATE INDEX IF NOT EXISTS idx_dispatch_results_finished_at ON dispatch_results(finished_at DESC);
CREATE INDEX IF NOT EXISTS idx_dispatch_results_task ON dispatch_results(task_id, finished_at DESC) WHERE task_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_dispatch_results_caller ON dispatch_results(caller_agent_id, finished_at DESC) WHERE caller_agent_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_approval_requests_kind_status ON approval_requests(kind, status) WHERE kind IS NOT NULL;

CREATE TABLE IF NOT EXISTS "sub_agent_logs" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    slot_id TEXT,
    task_type TEXT,
    task_data TEXT,
    actions TEXT,
    result TEXT,
    tokens_used INTEGER DEFAULT 0,
    duration_ms INTEGER,
    status TEXT DEFAULT 'completed',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sub_agent_logs_agent ON sub_agent_logs(agent_id, created_at DESC);

CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    name TEXT NOT NULL,
    icon TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    sort_key INTEGER NOT NULL DEFAULT 0,
    root_path TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_projects_identity ON projects(identity_id, status, sort_key);
CREATE TABLE IF NOT EXISTS project_notes (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'knowledge',
    text_md TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    source_task_id TEXT,
    created_by TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_project_notes ON project_notes(project_id, pinned DESC, updated_at DESC);
CREATE TABLE IF NOT EXISTS project_artifacts (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    version INTEGER NOT NULL,
    artifact_type TEXT NOT NULL DEFAULT 'file',
    file_ref TEXT,
    preview TEXT,
    source_task_id TEXT,
    published_by TEXT,
    published_at INTEGER NOT NULL,
    PRIMARY KEY (project_id, key, version)
);

CREATE TABLE IF NOT EXISTS conversations (
    conversation_id TEXT PRIMARY KEY,
    kind_id TEXT NOT NULL,
    kind_version INTEGER NOT NULL,
    config_json TEXT NOT NULL,
    identity_id TEXT NOT NULL,
    primary_agent_id TEXT,
    peer_agent_id TEXT,
    peer_name TEXT,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    last_seq INTEGER NOT NULL DEFAULT 0,
    last_compacted_seq INTEGER NOT NULL DEFAULT 0,
    auto_reply INTEGER NOT NULL DEFAULT 1,
    needs_reply INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    last_message TEXT,
    synced_at INTEGER,
    metadata_json TEXT,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conversations_identity ON conversations(identity_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_project ON conversations(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_primary ON conversations(primary_agent_id, status);
CREATE INDEX IF NOT EXISTS idx_conversations_kind ON conversations(kind_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_needs_reply ON conversations(identity_id, needs_reply, updated_at DESC) WHERE needs_reply = 1;
CREATE TABLE IF NOT EXISTS conversation_messages (
    conversation_id TEXT NOT NULL REFERENCES conversations(conversation_id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('message','tool_use','tool_result','summary','event_ref')),
    role TEXT CHECK (role IS NULL OR role IN ('user','assistant','tool','system','peer')),
    author_agent_id TEXT,
    content TEXT,
    tool_use_json TEXT,
    tool_result_json TEXT,
    parent_seq INTEGER,
    summary_from_seq INTEGER,
    summary_to_seq INTEGER,
    event_id TEXT,
    dedupe_key TEXT,
    message_type TEXT,
    source TEXT,
    is_read INTEGER NOT NULL DEFAULT 1,
    token_count INTEGER NOT NULL DEFAULT 0,
    is_compacted INTEGER NOT NULL DEFAULT 0,
    attachments_json TEXT,
    created_at INTEGER NOT NULL,
    reasoning_content TEXT,
    dispatch_id TEXT,
    PRIMARY KEY (conversation_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_conv_msg_active ON conversation_messages(conversation_id, seq) WHERE is_compacted = 0;
CREATE INDEX IF NOT EXISTS idx_conv_msg_kind ON conversation_messages(conversation_id, kind, seq);
CREATE INDEX IF NOT EXISTS idx_conv_msg_parent ON conversation_messages(conversation_id, parent_seq) WHERE parent_seq IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_conv_msg_dedupe ON conversation_messages(conversation_id, dedupe_key) WHERE dedupe_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS html_cache_entries (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    final_url TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    raw_html_zst BLOB NOT NULL,
    compressed INTEGER NOT NULL DEFAULT 0,
    raw_html_size INTEGER NOT NULL,
    markdown TEXT NOT NULL,
    create_time INTEGER NOT NULL,
    last_use INTEGER NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    client_id TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_html_cache_final_url ON html_cache_entries(final_url);
CREATE INDEX IF NOT EXISTS idx_html_cache_url ON html_cache_entries(url);
CREATE INDEX IF NOT EXISTS idx_html_cache_last_use ON html_cache_entries(last_use DESC);
CREATE INDEX IF NOT EXISTS idx_html_cache_client ON html_cache_entries(client_id);

CREATE TABLE IF NOT EXISTS recordings (
    id TEXT PRIMARY KEY,
    dispatch_id TEXT NOT NULL,
    client_id TEXT NOT NULL,
    site_domain TEXT,
    start_url TEXT,
    state TEXT NOT NULL CHECK(state IN ('recording','finalized','aborted')),
    started_at_ms INTEGER NOT NULL,
    finalized_at_ms INTEGER,
    event_count INTEGER NOT NULL DEFAULT 0,
    raw_size_bytes INTEGER,
    compressed_size_bytes INTEGER,
    redaction_policy TEXT,
    events_zst BLOB,
    notes TEXT,
    warning_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_recordings_client_time ON recordings(client_id, started_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_dispatch ON recordings(dispatch_id);
CREATE INDEX IF NOT EXISTS idx_recordings_state ON recordings(state);
CREATE INDEX IF NOT EXISTS idx_recordings_site ON recordings(site_domain) WHERE site_domain IS NOT NULL;

CREATE TABLE IF NOT EXISTS agent_runtime_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL REFERENCES conversations(conversation_id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL,
    event_type TEXT NOT NULL CHECK (event_type IN ('thinking','turn_progress','status_change','narration_stuck','approval_required','error','system_notification')),
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    dispatch_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_runtime_events_conv ON agent_runtime_events(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS idx_agent_runtime_events_agent ON agent_runtime_events(agent_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_runtime_events_dispatch ON agent_runtime_events(dispatch_id, created_at) WHERE dispatch_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    goal_md TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    owner_agent_id TEXT NOT NULL,
    origin_conversation_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    archived_at INTEGER,
    archive_summary_md TEXT,
    metadata_json TEXT,
    watchers_json TEXT,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_owner ON tasks(owner_agent_id);
CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_origin_conv ON tasks(origin_conversation_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status, created_at DESC);
CREATE TABLE IF NOT EXISTS task_plans (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    goal_md TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft',
    steps_json TEXT NOT NULL,
    parallelism INTEGER NOT NULL DEFAULT 4,
    trace_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    error_text TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_plans_ws ON task_plans(task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_task_plans_status ON task_plans(task_id, status) WHERE status IN ('draft', 'running');
CREATE TABLE IF NOT EXISTS task_steps (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES task_plans(id) ON DELETE CASCADE,
    step_key TEXT NOT NULL,
    task_type TEXT NOT NULL,
    data_json TEXT NOT NULL DEFAULT '{}',
    after_keys_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'pending',
    dispatch_id TEXT,
    result_data_json TEXT,
    result_summary TEXT,
    error_text TEXT,
    started_at INTEGER,
    finished_at INTEGER,
    timeout_ms_override INTEGER,
    expect_json TEXT,
    UNIQUE (plan_id, step_key)
);
CREATE INDEX IF NOT EXISTS idx_task_steps_plan ON task_steps(plan_id);
CREATE INDEX IF NOT EXISTS idx_task_steps_dispatch ON task_steps(dispatch_id) WHERE dispatch_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS task_artifacts (
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    version INTEGER NOT NULL,
    value_json TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'json',
    produced_by_agent TEXT,
    produced_by_step_id TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (task_id, key, version)
);
CREATE INDEX IF NOT EXISTS idx_task_artifacts_latest ON task_artifacts(task_id, key, version DESC);
CREATE TABLE IF NOT EXISTS task_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    ts INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    agent_id TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_task_events_ws ON task_events(task_id, ts);
CREATE INDEX IF NOT EXISTS idx_conv_msg_dispatch ON conversation_messages(conversation_id, dispatch_id, seq) WHERE dispatch_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS agent_call_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    caller_kind TEXT NOT NULL DEFAULT 'unknown',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'completed',
    agent_id TEXT,
    dispatch_id TEXT,
    origin_conversation_id TEXT,
    error TEXT,
    model TEXT,
    via TEXT,
    role TEXT,
    stream INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    sum_tokens INTEGER NOT NULL DEFAULT 0,
    tool_name TEXT,
    sub_op TEXT,
    error_kind TEXT,
    input_size INTEGER NOT NULL DEFAULT 0,
    output_size INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_acl_model_time ON agent_call_log(model, created_at_ms) WHERE kind = 'llm';
CREATE INDEX IF NOT EXISTS idx_acl_tool_time ON agent_call_log(tool_name, created_at_ms) WHERE kind = 'tool';
CREATE INDEX IF NOT EXISTS idx_acl_agent_time ON agent_call_log(agent_id, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_acl_dispatch_time ON agent_call_log(dispatch_id, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_acl_session_time ON agent_call_log(origin_conversation_id, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_acl_caller_time ON agent_call_log(caller_kind, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_acl_status_time ON agent_call_log(status, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_acl_kind_time ON agent_call_log(kind, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_memories_emb_status ON memories(identity_id, embedding_status) WHERE embedding_status != 'ok';

CREATE TABLE IF NOT EXISTS dispatch_handoff_states (
    id TEXT PRIMARY KEY,
    origin_dispatch_id TEXT NOT NULL,
    origin_agent_id TEXT NOT NULL,
    origin_agent_def_id TEXT NOT NULL,
    origin_instruction TEXT NOT NULL,
    identity_id TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    completion_status TEXT NOT NULL,
    goal_summary TEXT NOT NULL DEFAULT '',
    progress_summary TEXT NOT NULL DEFAULT '',
    last_step_description TEXT NOT NULL DEFAULT '',
    next_step_hint TEXT NOT NULL DEFAULT '',
    blockers TEXT NOT NULL DEFAULT '[]',
    partial_artifacts TEXT NOT NULL DEFAULT '{}',
    environment_snapshot TEXT NOT NULL DEFAULT '{}',
    handoff_count INTEGER NOT NULL DEFAULT 0,
    locked_by TEXT,
    locked_until_ms INTEGER,
    consumed_at_ms INTEGER,
    consumed_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_handoffs_origin_dispatch ON dispatch_handoff_states(origin_dispatch_id);
CREATE INDEX IF NOT EXISTS idx_handoffs_identity ON dispatch_handoff_states(identity_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_handoffs_expires ON dispatch_handoff_states(expires_at_ms) WHERE consumed_at_ms IS NULL;

CREATE TABLE IF NOT EXISTS dispatch_checkpoints (
    dispatch_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    identity_id TEXT NOT NULL,
    turn_count INTEGER NOT NULL DEFAULT 0,
    working_memory_blob BLOB NOT NULL,
    suspend_reason TEXT,
    suspend_payload TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dispatch_checkpoints_agent ON dispatch_checkpoints(agent_id, updated_at_ms DESC);
)SQL";

}  // namespace nolva::db::schema
