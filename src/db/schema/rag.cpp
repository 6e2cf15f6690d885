#include "db/schemas.hpp"

namespace nolva::db::schema {

// Documents and chunks have no tables of their own: their JSON lives in rag_kv.
const std::string_view kRag = R"SQL(-- rag pool schema (squashed from all incremental migrations)
CREATE TABLE IF NOT EXISTS rag_kv (
    namespace TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    status TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (namespace, key)
);
CREATE INDEX IF NOT EXISTS idx_rag_kv_status ON rag_kv(namespace, status);

CREATE TABLE IF NOT EXISTS rag_vectors (
    namespace TEXT NOT NULL,
    id TEXT NOT NULL,
    dimension INTEGER NOT NULL,
    vector BLOB NOT NULL,
    metadata TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (namespace, id)
);
CREATE INDEX IF NOT EXISTS idx_rag_vec_ns ON rag_vectors(namespace);

CREATE TABLE IF NOT EXISTS rag_graph_nodes (
    namespace TEXT NOT NULL,
    id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    entity_type TEXT,
    description TEXT,
    source_id TEXT,
    file_path TEXT,
    data TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (namespace, id)
);
CREATE INDEX IF NOT EXISTS idx_rag_nodes_name ON rag_graph_nodes(namespace, entity_name);
CREATE INDEX IF NOT EXISTS idx_rag_nodes_type ON rag_graph_nodes(namespace, entity_type);

CREATE TABLE IF NOT EXISTS rag_graph_edges (
    namespace TEXT NOT NULL,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    description TEXT,
    keywords TEXT,
    weight REAL DEFAULT 1.0,
    source_id TEXT,
    file_path TEXT,
    data TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (namespace, src, dst)
);
CREATE INDEX IF NOT EXISTS idx_rag_edges_src ON rag_graph_edges(namespace, src);
CREATE INDEX IF NOT EXISTS idx_rag_edges_dst ON rag_graph_edges(namespace, dst);

CREATE TABLE IF NOT EXISTS rag_ingest_jobs (
    id TEXT PRIMARY KEY,
    batch_id TEXT,
    source_type TEXT NOT NULL,
    source_path TEXT,
    source_size INTEGER,
    source_hash TEXT,
    display_path TEXT,
    document_id TEXT,
    status TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT 'queued',
    stage_progress INTEGER DEFAULT 0,
    total_progress INTEGER DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    max_attempts INTEGER DEFAULT 3,
    next_retry_at INTEGER,
    error TEXT,
    result TEXT,
    options TEXT,
    priority INTEGER DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    task_type TEXT NOT NULL DEFAULT 'pipeline',
    parent_job_id TEXT,
    payload TEXT,
    payload_hash TEXT,
    child_total INTEGER NOT NULL DEFAULT 0,
    child_done INTEGER NOT NULL DEFAULT 0,
    child_failed INTEGER NOT NULL DEFAULT 0,
    vault_file_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_rag_jobs_status ON rag_ingest_jobs(status);
CREATE INDEX IF NOT EXISTS idx_rag_jobs_batch ON rag_ingest_jobs(batch_id);
CREATE INDEX IF NOT EXISTS idx_rag_jobs_retry ON rag_ingest_jobs(status, next_retry_at);

CREATE TABLE IF NOT EXISTS rag_blobs (
    hash TEXT PRIMARY KEY,
    rel_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    mime_type TEXT,
    ref_count INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS rag_files (
    id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    display_path TEXT NOT NULL,
    original_filename TEXT NOT NULL,
    blob_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    mime_type TEXT,
    source_type TEXT NOT NULL,
    upload_batch_id TEXT,
    document_id TEXT,
    ingest_job_id TEXT,
    status TEXT NOT NULL,
    uploaded_at INTEGER NOT NULL,
    metadata TEXT,
    FOREIGN KEY (blob_hash) REFERENCES rag_blobs(hash)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_files_path ON rag_files(namespace, display_path);
CREATE INDEX IF NOT EXISTS idx_rag_files_blob ON rag_files(blob_hash);
CREATE INDEX IF NOT EXISTS idx_rag_files_batch ON rag_files(upload_batch_id);
CREATE INDEX IF NOT EXISTS idx_rag_files_status ON rag_files(namespace, status);

CREATE TABLE IF NOT EXISTS vault_folders (
    namespace TEXT NOT NULL,
    path TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (namespace, path)
);

CREATE TABLE IF NOT EXISTS rag_chunk_images (
    id TEXT PRIMARY KEY,
    chunk_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    blob_hash TEXT NOT NULL,
    ord_index INTEGER NOT NULL,
    page_number INTEGER,
    width INTEGER,
    height INTEGER,
    format TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    description TEXT,
    manual_note TEXT,
    error TEXT,
    described_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (blob_hash) REFERENCES rag_blobs(hash)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_chunk_images_chunk ON rag_chunk_images(chunk_id);
CREATE INDEX IF NOT EXISTS idx_rag_chunk_images_doc ON rag_chunk_images(document_id);
CREATE INDEX IF NOT EXISTS idx_rag_chunk_images_status ON rag_chunk_images(status);
CREATE INDEX IF NOT EXISTS idx_rag_chunk_images_blob ON rag_chunk_images(blob_hash);

CREATE INDEX IF NOT EXISTS idx_rag_jobs_task_status ON rag_ingest_jobs(task_type, status, priority DESC, created_at);
CREATE INDEX IF NOT EXISTS idx_rag_jobs_parent ON rag_ingest_jobs(parent_job_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_jobs_emit_dedup ON rag_ingest_jobs(parent_job_id, task_type, payload_hash) WHERE parent_job_id IS NOT NULL AND payload_hash IS NOT NULL;

CREATE TABLE IF NOT EXISTS kb_doc_state (
    file_id TEXT PRIMARY KEY,
    head_version INTEGER NOT NULL,
    canonical_hash TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    published_version INTEGER NOT NULL DEFAULT 0,
    published_hash TEXT
);
CREATE TABLE IF NOT EXISTS kb_doc_versions (
    file_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    author TEXT NOT NULL,
    note TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (file_id, version)
);
CREATE TABLE IF NOT EXISTS kb_doc_assets (
    file_id TEXT NOT NULL,
    blob_hash TEXT NOT NULL,
    filename TEXT,
    mime_type TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (file_id, blob_hash)
);
CREATE TABLE IF NOT EXISTS kb_index_state (
    file_id TEXT PRIMARY KEY,
    indexed_hash TEXT NOT NULL,
    embed_model TEXT,
    tokenizer_version INTEGER NOT NULL DEFAULT 0,
    chunk_params_hash TEXT,
    stages_done TEXT,
    indexed_at INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS kb_fts USING fts5(
    file_id UNINDEXED,
    chunk_id UNINDEXED,
    doc_id UNINDEXED,
    heading_path,
    body,
    tokenize='unicode61'
);
CREATE TABLE IF NOT EXISTS kb_doc_links (
    src_file_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    target TEXT NOT NULL,
    raw TEXT NOT NULL,
    anchor TEXT,
    is_broken INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (src_file_id, kind, target, raw)
);
CREATE INDEX IF NOT EXISTS idx_kb_links_target ON kb_doc_links(kind, target);

CREATE TABLE IF NOT EXISTS kb_sink_documents (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    title TEXT,
    body_excerpt TEXT,
    source_event_type TEXT,
    source_task_id TEXT NOT NULL,
    fetched_at_ms INTEGER,
    vector_status TEXT NOT NULL DEFAULT 'pending' CHECK (vector_status IN ('pending', 'in_flight', 'done', 'skipped', 'failed')),
    created_at_ms INTEGER NOT NULL,
    body_full TEXT,
    namespace TEXT NOT NULL DEFAULT 'default',
    vault_file_id TEXT,
    ingest_job_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_kb_sink_documents_status ON kb_sink_documents(vector_status, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_kb_sink_documents_event ON kb_sink_documents(source_event_type, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_kb_sink_documents_namespace ON kb_sink_documents(namespace, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_kb_sink_documents_vault_file ON kb_sink_documents(vault_file_id) WHERE vault_file_id IS NOT NULL;
)SQL";

}  // namespace nolva::db::schema
