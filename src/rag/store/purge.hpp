#pragma once

// Removing chunks, documents and vault files from the knowledge base with
// everything derived from them: chunk records and vectors, image-chunk rows,
// full-text rows, the document's share of the graph, and for a vault file its
// row, blob, authored versions, index fingerprint and reference links.
//
// Identical files share one document id, and equal chunk texts share one
// chunk id across documents. A purge therefore leaves alone every id that
// another live vault file or another document's index rows still reference.
//
// Synchronous (storage calls block): callers on the async runtime run these on
// the blocking pool. There is no transaction across the stores: a purge that
// fails part-way keeps what it already deleted and reports the error.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "rag/store/graph.hpp"
#include "rag/store/kv.hpp"
#include "rag/store/vectors.hpp"

namespace nolva::rag::store {

struct PurgeOutcome {
  std::size_t chunks_removed = 0;
  std::size_t entities_removed = 0;
  std::size_t entities_compacted = 0;
  std::size_t relationships_removed = 0;
  std::size_t relationships_compacted = 0;
  bool operator==(const PurgeOutcome&) const = default;
};
boost::json::value to_json(const PurgeOutcome& o);

class ChunkPurger {
 public:
  ChunkPurger(std::shared_ptr<const KvStorage> kv, std::shared_ptr<VectorStorage> vectors,
              std::shared_ptr<const GraphStorage> graph, db::DbPool pool)
      : kv_(std::move(kv)),
        vectors_(std::move(vectors)),
        graph_(std::move(graph)),
        pool_(std::move(pool)) {}

  // The chunk and image-chunk records whose full_doc_id is `doc_id`, in table order.
  std::vector<std::string> chunk_ids_for_document(const std::string& doc_id) const;

  // Deletes the chunks (records, vectors, image rows) and compacts the graph
  // around them. With `drop_document_scoped` also the document record, its
  // full-text rows and all its image rows. Ids that another document's index
  // rows or records still use are kept and not counted.
  PurgeOutcome purge(const std::string& doc_id, const std::vector<std::string>& chunk_ids,
                     bool drop_document_scoped) const;

  // After a re-index: deletes the old chunks the new indexing no longer uses;
  // the old document's own data too when the document id changed.
  PurgeOutcome purge_superseded(const std::string& old_doc, const std::string& new_doc,
                                const std::vector<std::string>& old_ids,
                                const std::vector<std::string>& new_ids) const;

  // Everything of one document. With `for_file`, a document another live vault
  // file still points at (an identical upload) is left whole: all zeros.
  PurgeOutcome purge_document(const std::string& doc_id,
                              const std::optional<std::string>& for_file = std::nullopt) const;

 private:
  // The ids of `ids` that belong to some document other than `doc_id`.
  std::set<std::string> shared_elsewhere(const std::string& doc_id,
                                         const std::vector<std::string>& ids) const;

  std::shared_ptr<const KvStorage> kv_;
  std::shared_ptr<VectorStorage> vectors_;
  std::shared_ptr<const GraphStorage> graph_;
  db::DbPool pool_;
};

// The stored document record, or nothing.
std::optional<boost::json::value> get_document(const KvStorage& kv, const std::string& doc_id);

struct VaultDeleteOutcome {
  PurgeOutcome purge;
  bool blob_removed = false;  // the blob lost its last reference and its file went
};

// What deleting a vault file reaches besides the knowledge base's own stores.
struct VaultCascade {
  ChunkPurger purger;
  db::DbPool pool;  // the knowledge-base database
  std::filesystem::path vault_root;
  // Stops the file's ingest job when it is still live (queued, running or
  // blocked) and returns once it no longer writes; failures are its own to log.
  std::function<void(const std::string& job_id)> stop_live_job;
  // Deletes the service drafts taken from the file; returns how many.
  std::function<std::int64_t(const std::string& vault_file_id)> delete_drafts;
};

// Deletes one vault file and everything derived from it. Loading and deleting
// the row and releasing its blob are required (their failure is the error;
// an unknown id is NotFound "vault file {id}"); stopping the job, the document
// purge and the clean-ups after the row is gone are best effort and logged.
VaultDeleteOutcome delete_vault_file_cascade(const VaultCascade& c,
                                             const std::string& vault_file_id);

}  // namespace nolva::rag::store
