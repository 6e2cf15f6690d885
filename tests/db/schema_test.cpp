// Constraints, cascades and triggers of the five account schemas, checked on
// real files through the pools that apply them.
#include <gtest/gtest.h>

#include "db/account.hpp"
#include "db/pool.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::db {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest() : bundle_(open_account_databases(dir_.path().string())) {}

  int64_t count(const DbPool& pool, const std::string& sql) {
    return pool.get()->query_scalar<int64_t>(sql).value_or(-1);
  }

  testing::TempDir dir_;
  DbBundle bundle_;
};

TEST_F(SchemaTest, DeletingAProjectCascadesNotesAndUngroupsItsContent) {
  auto c = bundle_.business.get();
  c->exec(
      "INSERT INTO projects (id, identity_id, name, created_at, updated_at) VALUES "
      "('p','i','P',1,1);"
      "INSERT INTO project_notes (id, project_id, text_md, created_at, updated_at) "
      "  VALUES ('n','p','x',1,1);"
      "INSERT INTO project_artifacts (project_id, key, version, published_at) VALUES ('p','k',1,1);"
      "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
      "  identity_id, project_id, created_at, updated_at) VALUES "
      "('c','ai_chat',1,'{}','i','p',1,1);"
      "INSERT INTO tasks (id, goal_md, owner_agent_id, origin_conversation_id, created_at, "
      "  project_id) VALUES ('t','g','a','c',1,'p');"
      "DELETE FROM projects WHERE id = 'p';");
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM project_notes"), 0);
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM project_artifacts"), 0);
  EXPECT_EQ(c->query_scalar<bool>("SELECT project_id IS NULL FROM conversations"), true);
  EXPECT_EQ(c->query_scalar<bool>("SELECT project_id IS NULL FROM tasks"), true);
}

TEST_F(SchemaTest, DeletingAConversationOrTaskCascadesItsRows) {
  auto c = bundle_.business.get();
  c->exec(
      "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
      "  identity_id, created_at, updated_at) VALUES ('c','ai_chat',1,'{}','i',1,1);"
      "INSERT INTO conversation_messages (conversation_id, seq, kind, created_at) "
      "  VALUES ('c',1,'message',1);"
      "INSERT INTO agent_runtime_events (conversation_id, agent_id, event_type, payload_json, "
      "  created_at) VALUES ('c','a','thinking','{}',1);"
      "INSERT INTO tasks (id, goal_md, owner_agent_id, origin_conversation_id, created_at) "
      "  VALUES ('t','g','a','c',1);"
      "INSERT INTO task_plans (id, task_id, steps_json, trace_id, created_at) "
      "  VALUES ('pl','t','[]','tr',1);"
      "INSERT INTO task_steps (id, plan_id, step_key, task_type) VALUES ('st','pl','s1','rpc.x');"
      "INSERT INTO task_artifacts (task_id, key, version, value_json, created_at) "
      "  VALUES ('t','k',1,'1',1);"
      "INSERT INTO task_events (task_id, ts, event_type) VALUES ('t',1,'e');"
      "DELETE FROM conversations; DELETE FROM tasks;");
  for (const char* t : {"conversation_messages", "agent_runtime_events", "task_plans", "task_steps",
                        "task_artifacts", "task_events"}) {
    EXPECT_EQ(c->query_scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
}

TEST_F(SchemaTest, ReferencesWithoutOnDeleteBlockDeletion) {
  auto c = bundle_.business.get();
  c->exec(
      "INSERT INTO customer_profiles (id, identity_id, conversation_id) VALUES ('cp','i','c');"
      "INSERT INTO customer_notes (id, profile_id, content) VALUES ('cn','cp','x');"
      "INSERT INTO memory_consolidation_log (id, identity_id, phase) VALUES ('l','i','p');"
      "INSERT INTO memory_snapshots (id, identity_id, snapshot_data, memory_count, "
      "  consolidation_id) VALUES ('s','i','[]',0,'l');");
  for (const char* sql :
       {"DELETE FROM customer_profiles", "DELETE FROM memory_consolidation_log"}) {
    try {
      c->exec(sql);
      ADD_FAILURE() << sql;
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("FOREIGN KEY constraint failed"), std::string::npos);
    }
  }
  auto r = bundle_.rag.get();
  EXPECT_THROW(r->exec("INSERT INTO rag_files (id, namespace, display_path, original_filename, "
                       "blob_hash, size_bytes, source_type, status, uploaded_at) "
                       "VALUES ('f','n','p','o','nohash',1,'paste','ready',1)"),
               DbError);
}

struct Refusal {
  PoolScope scope;
  const char* setup;
  const char* refused;
};

TEST_F(SchemaTest, ChecksAndUniqueKeysRefuseBadRows) {
  const Refusal cases[] = {
      {PoolScope::Business,
       "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
       "identity_id, created_at, updated_at) VALUES ('c','k',1,'{}','i',1,1)",
       "INSERT INTO conversation_messages (conversation_id, seq, kind, created_at) "
       "VALUES ('c',1,'note',1)"},
      {PoolScope::Business, "",
       "INSERT INTO conversation_messages (conversation_id, seq, kind, role, created_at) "
       "VALUES ('c',2,'message','bot',1)"},
      {PoolScope::Business,
       "INSERT INTO conversation_messages (conversation_id, seq, kind, dedupe_key, created_at) "
       "VALUES ('c',3,'message','k',1)",
       "INSERT INTO conversation_messages (conversation_id, seq, kind, dedupe_key, created_at) "
       "VALUES ('c',4,'message','k',1)"},
      {PoolScope::Business, "",
       "INSERT INTO recordings (id, dispatch_id, client_id, state, started_at_ms) "
       "VALUES ('r','d','c','paused',1)"},
      {PoolScope::Business, "",
       "INSERT INTO agent_runtime_events (conversation_id, agent_id, event_type, payload_json, "
       "created_at) VALUES ('c','a','delta','{}',1)"},
      {PoolScope::Rag,
       "INSERT INTO rag_blobs (hash, rel_path, size_bytes, created_at) VALUES ('h','p',1,1);"
       "INSERT INTO rag_files (id, namespace, display_path, original_filename, blob_hash, "
       "size_bytes, source_type, status, uploaded_at) VALUES ('f1','n','a/b','o','h',1,'paste',"
       "'ready',1);"
       "INSERT INTO rag_files (id, namespace, display_path, original_filename, blob_hash, "
       "size_bytes, source_type, status, uploaded_at) VALUES ('f2','m','a/b','o','h',1,'paste',"
       "'ready',1)",
       "INSERT INTO rag_files (id, namespace, display_path, original_filename, blob_hash, "
       "size_bytes, source_type, status, uploaded_at) VALUES ('f3','n','a/b','o','h',1,'paste',"
       "'ready',1)"},
      {PoolScope::Rag, "", "DELETE FROM rag_blobs WHERE hash = 'h'"},
      {PoolScope::Rag,
       "INSERT INTO rag_ingest_jobs (id, source_type, status, created_at, parent_job_id, "
       "payload_hash) VALUES ('j1','file','q',1,'p','h');"
       "INSERT INTO rag_ingest_jobs (id, source_type, status, created_at, parent_job_id) "
       "VALUES ('j2','file','q',1,'p');"
       "INSERT INTO rag_ingest_jobs (id, source_type, status, created_at, parent_job_id) "
       "VALUES ('j3','file','q',1,'p')",
       "INSERT INTO rag_ingest_jobs (id, source_type, status, created_at, parent_job_id, "
       "payload_hash) VALUES ('j4','file','q',1,'p','h')"},
      {PoolScope::Rag, "",
       "INSERT INTO kb_sink_documents (id, url, source_task_id, vector_status, created_at_ms) "
       "VALUES ('s','u','t','queued',1)"},
      {PoolScope::Queue,
       "INSERT INTO agent_schedules (id, owner_agent_id, target_kind, task_kind, payload, spec, "
       "dedup_key, next_fire_at, created_at) VALUES ('s1','a','k','t','{}','x','d',1,1);"
       "INSERT INTO agent_schedules (id, owner_agent_id, target_kind, task_kind, payload, spec, "
       "next_fire_at, created_at) VALUES ('s2','a','k','t','{}','x',1,1);"
       "INSERT INTO agent_schedules (id, owner_agent_id, target_kind, task_kind, payload, spec, "
       "next_fire_at, created_at) VALUES ('s3','a','k','t','{}','x',1,1)",
       "INSERT INTO agent_schedules (id, owner_agent_id, target_kind, task_kind, payload, spec, "
       "dedup_key, next_fire_at, created_at) VALUES ('s4','a','k','t','{}','x','d',1,1)"},
      {PoolScope::Queue,
       "INSERT INTO aggregator_state (id, event_type, group_id, started_at_ms, status) "
       "VALUES ('a1','e','g',1,'accumulating');"
       "INSERT INTO aggregator_state (id, event_type, group_id, started_at_ms, status) "
       "VALUES ('a2','e','g',1,'fired');"
       "INSERT INTO aggregator_state (id, event_type, group_id, started_at_ms, status) "
       "VALUES ('a3','e','g',1,'fired')",
       "INSERT INTO aggregator_state (id, event_type, group_id, started_at_ms) "
       "VALUES ('a4','e','g',1)"},
      {PoolScope::Queue, "",
       "INSERT INTO aggregator_state (id, event_type, group_id, started_at_ms, status) "
       "VALUES ('a5','e','h',1,'done')"},
      {PoolScope::SiteMap,
       "INSERT INTO site_maps (id, domain, created_at_ms, updated_at_ms) VALUES ('s','d',1,1)",
       "INSERT INTO site_maps (id, domain, created_at_ms, updated_at_ms) VALUES ('t','d',1,1)"},
      {PoolScope::SiteMap, "",
       "INSERT INTO site_notes (id, scope_kind, scope_id, title, body_md, created_at_ms, "
       "updated_at_ms) VALUES ('n','site','x','t','b',1,1)"},
      {PoolScope::Dataset,
       "INSERT INTO datasets (id, name, created_at_ms, updated_at_ms) VALUES ('d','n',1,1)",
       "INSERT INTO datasets (id, name, created_at_ms, updated_at_ms) VALUES ('e','n',1,1)"},
      {PoolScope::Dataset,
       "INSERT INTO dataset_rows (id, dataset_id, identity_key, first_seen_at_ms, "
       "last_seen_at_ms) VALUES ('r1','d','k',1,1)",
       "INSERT INTO dataset_rows (id, dataset_id, identity_key, first_seen_at_ms, "
       "last_seen_at_ms) VALUES ('r2','d','k',1,1)"},
  };
  for (const auto& c : cases) {
    const DbPool* pool = &bundle_.business;
    if (c.scope == PoolScope::Rag) pool = &bundle_.rag;
    if (c.scope == PoolScope::Queue) pool = &bundle_.queue;
    if (c.scope == PoolScope::SiteMap) pool = &bundle_.site_map;
    if (c.scope == PoolScope::Dataset) pool = &bundle_.dataset;
    auto conn = pool->get();
    ASSERT_NO_THROW(conn->exec(c.setup)) << c.setup;
    try {
      conn->exec(c.refused);
      ADD_FAILURE() << "accepted: " << c.refused;
    } catch (const DbError& e) {
      EXPECT_TRUE(e.is_constraint_violation()) << e.what();
    }
  }
}

TEST_F(SchemaTest, SiteNotesFullTextIndexFollowsItsTable) {
  auto c = bundle_.site_map.get();
  c->exec(
      "INSERT INTO site_notes (id, scope_kind, scope_id, title, body_md, created_at_ms, "
      "  updated_at_ms) VALUES ('a','domain','x','captcha slider','b',1,1),"
      "  ('b','page','y','login captcha','b',1,1), ('c','page','z','plain','b',1,1);"
      "UPDATE site_notes SET title = 'nothing here' WHERE id = 'a';"
      "UPDATE site_notes SET title = 'captcha again' WHERE id = 'c';"
      "DELETE FROM site_notes WHERE id = 'b';");
  auto st = c->prepare(
      "SELECT n.id FROM site_notes_fts f JOIN site_notes n ON n.rowid = f.rowid "
      "WHERE site_notes_fts MATCH ?1 ORDER BY n.id");
  st.bind_all("title:captcha");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.column_text(0));
  EXPECT_EQ(ids, std::vector<std::string>{"c"});
  // The index's own integrity check compares it with the content table.
  EXPECT_NO_THROW(c->exec("INSERT INTO site_notes_fts(site_notes_fts) VALUES ('integrity-check')"));
}

TEST_F(SchemaTest, DeletingASiteMapCascadesButKeepsNotes) {
  auto c = bundle_.site_map.get();
  c->exec(
      "INSERT INTO site_maps (id, domain, created_at_ms, updated_at_ms) VALUES ('s','d',1,1);"
      "INSERT INTO site_map_templates (id, site_map_id, template_id, kind, url_patterns_json, "
      "  structure_fingerprint, fingerprint_computed_at, selectors_json, created_at_ms, "
      "  updated_at_ms, created_by_dispatch, last_touched_dispatch) "
      "  VALUES ('s::t','s','t','list','[]','f',1,'{}',1,1,'d','d');"
      "INSERT INTO site_map_nav_edges (id, site_map_id, from_template_id, to_template_id, "
      "  first_seen_at_ms, last_seen_at_ms, first_seen_dispatch, last_seen_dispatch) "
      "  VALUES ('e','s','t','u',1,1,'d','d');"
      "INSERT INTO site_map_api_endpoints (id, site_map_id, method, url_pattern, created_at_ms, "
      "  updated_at_ms, created_by_dispatch, last_touched_dispatch) "
      "  VALUES ('a','s','GET','x',1,1,'d','d');"
      "INSERT INTO site_map_websockets (id, site_map_id, url_pattern, created_at_ms, "
      "  updated_at_ms, created_by_dispatch, last_touched_dispatch) VALUES "
      "('w','s','x',1,1,'d','d');"
      "INSERT INTO site_map_dispatch_visits (site_map_id, dispatch_id, target_kind, target_id, "
      "  op, occurred_at_ms) VALUES ('s','d','template','s::t','upsert',1);"
      "INSERT INTO site_notes (id, scope_kind, scope_id, title, body_md, created_at_ms, "
      "  updated_at_ms) VALUES ('n','domain','d','t','b',1,1);"
      "DELETE FROM site_maps;");
  for (const char* t : {"site_map_templates", "site_map_nav_edges", "site_map_api_endpoints",
                        "site_map_websockets", "site_map_dispatch_visits"}) {
    EXPECT_EQ(c->query_scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM site_notes"), 1);
}

TEST_F(SchemaTest, DatasetDeletionCascadesAndRowDeletionKeepsHistory) {
  auto c = bundle_.dataset.get();
  c->exec(
      "INSERT INTO datasets (id, name, created_at_ms, updated_at_ms) VALUES ('d','n',1,1);"
      "INSERT INTO dataset_fields (id, dataset_id, key, name) VALUES ('f','d','k','k');"
      "INSERT INTO dataset_rows (id, dataset_id, identity_key, first_seen_at_ms, "
      "  last_seen_at_ms) VALUES ('r','d','k',1,1), ('r2','d','k2',1,1);"
      "INSERT INTO dataset_row_origins (row_id, dataset_id, origin_conversation_id, "
      "  first_seen_at_ms, last_seen_at_ms) VALUES ('r','d','c',1,1), ('r2','d','c',1,1);"
      "INSERT INTO dataset_media (id, row_id, dataset_id, field_key, source_url, url_hash, "
      "  queued_at_ms) VALUES ('m','r','d','k','u','h',1), ('m2','r2','d','k','u','h',1);"
      "INSERT INTO dataset_views (id, dataset_id, name, created_at_ms, updated_at_ms) "
      "  VALUES ('v','d','v',1,1);"
      "INSERT INTO dataset_row_orders (view_id, row_id, order_value) VALUES ('v','r',1), "
      "  ('v','r2',2);"
      "INSERT INTO dataset_trash (id, dataset_id, kind, key, snapshot_json, deleted_at_ms) "
      "  VALUES ('t','d','field','k','{}',1);"
      "INSERT INTO dataset_row_history (id, dataset_id, row_id, field_key, before_json, "
      "  after_json, actor, at_ms) VALUES ('h','d','r','k','1','2','user',1);"
      "DELETE FROM dataset_rows WHERE id = 'r';");
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dataset_row_origins"), 1);
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dataset_media"), 1);
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dataset_row_orders"), 1);
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dataset_row_history"), 1);
  c->exec("DELETE FROM datasets");
  for (const char* t :
       {"dataset_fields", "dataset_rows", "dataset_row_origins", "dataset_media", "dataset_views",
        "dataset_row_orders", "dataset_trash", "dataset_row_history"}) {
    EXPECT_EQ(c->query_scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
}

TEST(DatasetBackfill, AddsMissingOriginsOnceAndSkipsBlankOnes) {
  testing::TempDir dir;
  const auto file = (dir / "dataset.db").string();
  {
    auto pool = DbPool::open(file, PoolScope::Dataset);
    auto c = pool.get();
    c->exec(
        "INSERT INTO datasets (id, name, created_at_ms, updated_at_ms) VALUES ('d','n',1,1);"
        "INSERT INTO dataset_rows (id, dataset_id, identity_key, first_seen_at_ms, "
        "  last_seen_at_ms, origin_conversation_id) VALUES ('r1','d','a',1,2,'c1'), "
        "  ('r2','d','b',1,1,'   '), ('r3','d','c',1,1,NULL);"
        "DELETE FROM dataset_row_origins;");
  }
  for (int open = 0; open < 2; ++open) {
    auto pool = DbPool::open(file, PoolScope::Dataset);
    auto c = pool.get();
    EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM dataset_row_origins"), 1);
    EXPECT_EQ(c->query_scalar<std::string>(
                  "SELECT row_id || '/' || origin_conversation_id || '/' || last_seen_at_ms "
                  "FROM dataset_row_origins"),
              "r1/c1/2");
  }
}

}  // namespace
}  // namespace nolva::db
