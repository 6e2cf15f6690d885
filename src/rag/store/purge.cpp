#include "rag/store/purge.hpp"

#include <boost/json/object.hpp>
#include <set>

#include "log/logging.hpp"
#include "rag/store/fts.hpp"
#include "rag/store/index_state.hpp"
#include "rag/store/links.hpp"
#include "rag/store/sql_steps.hpp"
#include "rag/vault/docs.hpp"
#include "rag/vault/rag_error.hpp"
#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"

namespace nolva::rag::store {
namespace {

auto log() { return logging::get("rag::store::purge"); }

// Runs a best-effort clean-up step: a failure is logged and the caller goes on.
template <class F>
void best_effort(std::string_view message, const std::string& vault_file_id, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log()->warn("{} vault_file_id={} error={}", message, vault_file_id, e.what());
  }
}

}  // namespace

boost::json::value to_json(const PurgeOutcome& o) {
  return boost::json::object{{"chunks_removed", o.chunks_removed},
                             {"entities_removed", o.entities_removed},
                             {"entities_compacted", o.entities_compacted},
                             {"relationships_removed", o.relationships_removed},
                             {"relationships_compacted", o.relationships_compacted}};
}

std::vector<std::string> ChunkPurger::chunk_ids_for_document(const std::string& doc_id) const {
  return with_rag_errors([&] {
    std::vector<std::string> out;
    auto conn = pool_.get();
    // A value that is not JSON never matches (json_extract would fail the statement).
    auto st = conn->prepare(
        "SELECT key FROM rag_kv WHERE namespace = ?1\n"
        "AND (key LIKE 'chunk-%' OR key LIKE 'imgchunk-%')\n"
        "AND CASE WHEN json_valid(value) THEN json_extract(value, '$.full_doc_id') END = ?2");
    st.bind_all(kv_->name_space(), doc_id);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  });
}

std::set<std::string> ChunkPurger::shared_elsewhere(const std::string& doc_id,
                                                    const std::vector<std::string>& ids) const {
  std::set<std::string> shared;
  if (ids.empty()) return shared;
  // Ids whose other users the index could not rule in or out: scanned below.
  std::vector<std::string> unsure;
  std::set<std::string> seen;
  for (const auto& rec : kv_->get_by_ids(ids)) {
    const auto* o = rec.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    std::string chunk_id(id->get_string());
    seen.insert(chunk_id);
    // The record was last written for another document.
    if (const auto* owner = o->if_contains("full_doc_id");
        owner && owner->is_string() && owner->get_string() != doc_id) {
      shared.insert(std::move(chunk_id));
      continue;
    }
    const auto* content = o->if_contains("content");
    if (content == nullptr || !content->is_string()) {
      unsure.push_back(std::move(chunk_id));
      continue;
    }
    // Equal ids mean equal texts: the full-text rows of this text name every
    // document that indexed it. Seeing our own row proves the look-up complete.
    bool own_row = false;
    bool other_row = false;
    for (const auto& row : fts::rows_with_text(pool_, content->get_string(), 64)) {
      if (row.chunk_id != chunk_id) continue;
      (row.doc_id == doc_id ? own_row : other_row) = true;
    }
    if (other_row) {
      shared.insert(std::move(chunk_id));
    } else if (!own_row) {
      unsure.push_back(std::move(chunk_id));
    }
  }
  for (const auto& id : ids) {
    if (!seen.contains(id)) unsure.push_back(id);
  }
  if (unsure.empty()) return shared;
  // Another document's full-text rows still show the chunk (a scan of the table).
  with_rag_errors([&] {
    auto conn = pool_.get();
    select_in(*conn, "SELECT DISTINCT chunk_id FROM kb_fts WHERE doc_id != ? AND chunk_id IN ",
              doc_id, std::span<const std::string>(unsure),
              [&](db::Statement& st) { shared.insert(st.column_text(0)); });
  });
  return shared;
}

PurgeOutcome ChunkPurger::purge(const std::string& doc_id,
                                const std::vector<std::string>& chunk_ids,
                                bool drop_document_scoped) const {
  PurgeOutcome out;
  const auto shared = shared_elsewhere(doc_id, chunk_ids);
  std::vector<std::string> own;
  for (const auto& id : chunk_ids) {
    if (!shared.contains(id)) own.push_back(id);
  }
  if (!shared.empty()) {
    log()->info("purge: 保留仍被其他文档引用的分块 doc_id={} shared={}", doc_id, shared.size());
  }
  out.chunks_removed = own.size();
  if (!own.empty()) {
    vectors_->remove(own);
    kv_->remove(own);
  }
  if (drop_document_scoped) {
    kv_->remove({doc_id});
    try {
      fts::delete_document(pool_, doc_id);
    } catch (const std::exception& e) {
      log()->warn("purge: FTS 行清理失败 doc_id={} error={}", doc_id, e.what());
    }
  }
  with_rag_errors([&] {
    auto conn = pool_.get();
    if (drop_document_scoped) {
      conn->execute("DELETE FROM rag_chunk_images WHERE document_id = ?1", doc_id);
      return;
    }
    for_each_batch(std::span<const std::string>(own), [&](std::span<const std::string> batch) {
      auto st = conn->prepare("DELETE FROM rag_chunk_images WHERE chunk_id IN (" +
                              placeholders(batch.size()) + ")");
      for (std::size_t i = 0; i < batch.size(); ++i) st.bind(static_cast<int>(i + 1), batch[i]);
      st.run();
    });
  });
  if (own.empty()) return out;

  const auto c = graph_->compact_sources(std::set<std::string>(own.begin(), own.end()));
  out.entities_removed = c.entities_removed;
  out.entities_compacted = c.entities_compacted;
  out.relationships_removed = c.relationships_removed;
  out.relationships_compacted = c.relationships_compacted;
  if (!c.entity_vector_ids.empty()) vectors_->remove(c.entity_vector_ids);
  if (!c.relationship_vector_ids.empty()) vectors_->remove(c.relationship_vector_ids);
  return out;
}

PurgeOutcome ChunkPurger::purge_superseded(const std::string& old_doc, const std::string& new_doc,
                                           const std::vector<std::string>& old_ids,
                                           const std::vector<std::string>& new_ids) const {
  const std::set<std::string> fresh(new_ids.begin(), new_ids.end());
  std::vector<std::string> stale;
  for (const auto& id : old_ids) {
    if (!fresh.contains(id)) stale.push_back(id);
  }
  const bool scoped = old_doc != new_doc;
  log()->info(
      "purge: 写后差量清理被顶替的分块 old_doc={} new_doc={} old={} reused={} stale={} "
      "drop_document_scoped={}",
      old_doc, new_doc, old_ids.size(), old_ids.size() - stale.size(), stale.size(), scoped);
  if (stale.empty() && !scoped) return {};
  return purge(old_doc, stale, scoped);
}

PurgeOutcome ChunkPurger::purge_document(const std::string& doc_id,
                                         const std::optional<std::string>& for_file) const {
  if (for_file) {
    const auto others = with_rag_errors([&] {
      auto conn = pool_.get();
      return conn
          ->query_scalar<int64_t>(
              "SELECT COUNT(*) FROM rag_files WHERE document_id = ?1 AND id != ?2", doc_id,
              *for_file)
          .value_or(0);
    });
    if (others > 0) {
      log()->info("purge: 文档仍被其他文件引用,保留 doc_id={} vault_file_id={} others={}", doc_id,
                  *for_file, others);
      return {};
    }
  }
  return purge(doc_id, chunk_ids_for_document(doc_id), true);
}

std::optional<boost::json::value> get_document(const KvStorage& kv, const std::string& doc_id) {
  return kv.get_by_id(doc_id);
}

VaultDeleteOutcome delete_vault_file_cascade(const VaultCascade& c,
                                             const std::string& vault_file_id) {
  const vault::VaultRepo repo(c.pool);
  const auto file = repo.get(vault_file_id);
  if (!file) throw RagError::not_found("vault file " + vault_file_id);

  VaultDeleteOutcome out;
  if (file->ingest_job_id && c.stop_live_job) {
    try {
      c.stop_live_job(*file->ingest_job_id);
    } catch (const std::exception& e) {
      log()->warn("delete: cancel_cascade failed (continuing anyway) job_id={} error={}",
                  *file->ingest_job_id, e.what());
    }
  }
  if (file->document_id) {
    try {
      out.purge = c.purger.purge_document(*file->document_id, vault_file_id);
    } catch (const std::exception& e) {
      log()->warn("delete: purge_document_data_full failed (continuing anyway) doc_id={} error={}",
                  *file->document_id, e.what());
    }
  }

  const vault::BlobStore store(c.vault_root);
  if (const auto hash = repo.remove(vault_file_id)) {
    if (const auto rel = repo.release_blob(*hash)) {
      store.delete_blob(*rel);
      out.blob_removed = true;
    }
  }

  // The file is gone; nothing below fails the delete.
  best_effort("delete: kb-doc version cleanup failed (file already deleted)", vault_file_id, [&] {
    if (const auto n = vault::docs::purge_doc_versions(c.pool, store, vault_file_id); n > 0) {
      log()->info("delete: dropped kb-doc version chain vault_file_id={} versions_removed={}",
                  vault_file_id, n);
    }
  });
  best_effort("delete: 索引指纹清理失败", vault_file_id,
              [&] { IndexStateRepo::remove(c.pool, vault_file_id); });
  best_effort("delete: FTS 行清理失败", vault_file_id,
              [&] { fts::delete_file(c.pool, vault_file_id); });
  const LinksRepo links(c.pool);
  best_effort("delete: 出边清理失败", vault_file_id, [&] { links.delete_source(vault_file_id); });
  // Links into the file are kept, flagged, so they mend when it comes back.
  best_effort("delete: 入边断链标记失败", vault_file_id,
              [&] { links.mark_broken("kb", vault_file_id); });
  if (c.delete_drafts) {
    best_effort("delete: draft cleanup failed (file already deleted)", vault_file_id, [&] {
      if (const auto n = c.delete_drafts(vault_file_id); n > 0) {
        log()->info(
            "delete: dropped service drafts for deleted vault file vault_file_id={} "
            "drafts_removed={}",
            vault_file_id, n);
      }
    });
  }
  return out;
}

}  // namespace nolva::rag::store
