#pragma once

// The vault registry over rag.db: blobs with reference counts (rag_blobs),
// vault files (rag_files) and explicit folders (vault_folders).
//
// Invariant: a blob's ref_count equals the rows holding a reference on it. Each
// creator of such a row calls upsert_blob before inserting it; each remover
// calls release_blob after removing it and deletes the blob file exactly when
// release_blob returns its path.
//
// Thread-safety: cheap to copy; every call takes its own pooled connection and
// blocks (run on the blocking pool). Read-modify-write sequences run in
// BEGIN IMMEDIATE transactions. Failures are RagError (constraint violations as
// the conflict kind, other SQLite failures as the storage kind).

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "rag/vault/vault_file.hpp"

namespace nolva::rag::vault {

class VaultRepo {
 public:
  explicit VaultRepo(db::DbPool pool) : pool_(std::move(pool)) {}

  // Files. get and find_by_path read a failing query as "no row".
  std::optional<VaultFile> get(std::string_view id) const;
  std::optional<VaultFile> find_by_path(std::string_view ns, std::string_view display_path) const;
  std::optional<VaultFile> find_by_job_id(std::string_view job_id) const;
  // ns empty: every namespace. The prefix is a LIKE prefix ("%" and "_" keep
  // their wildcard meaning; ASCII case is ignored). Unreadable rows are skipped.
  std::vector<VaultFile> list(std::string_view ns, std::optional<std::string_view> prefix,
                              int64_t limit) const;
  // Files left "uploaded" or "ingesting", newest first.
  std::vector<VaultFile> list_for_reconcile(int64_t limit) const;
  void insert_file(const VaultFile& f) const;
  // Points the file at new content; returns the replaced hash when it differs.
  std::optional<std::string> update_blob(std::string_view id, std::string_view hash,
                                         int64_t size_bytes,
                                         const std::optional<std::string>& mime) const;
  void update_metadata(std::string_view id, const std::optional<boost::json::value>& m) const;
  void rename(std::string_view id, std::string_view display_path) const;
  void set_status(std::string_view id, VaultFileStatus s) const;
  void attach_ingest_job(std::string_view id, std::string_view job_id) const;
  // Sets the document and the status "ready" together.
  void attach_document(std::string_view id, std::string_view document_id) const;
  void reset_for_reingest(std::string_view id) const;
  void reset_for_reingest_keep_document(std::string_view id) const;
  // Removes the row; returns its blob hash for the caller to release.
  std::optional<std::string> remove(std::string_view id) const;
  VaultStatusCounts count_by_status(std::optional<std::string_view> ns) const;
  std::vector<std::pair<std::string, int64_t>> list_namespaces() const;

  // Blobs.
  // Takes one reference; true when this registered the hash (the first
  // registration fixes path, size, MIME type and time).
  bool upsert_blob(std::string_view hash, std::string_view rel_path, int64_t size_bytes,
                   const std::optional<std::string>& mime) const;
  // Gives one reference back; the relative path when it was the last one.
  std::optional<std::string> release_blob(std::string_view hash) const;
  std::optional<std::string> get_blob_rel_path(std::string_view hash) const;
  // The current reference count, or nothing for an unknown hash.
  std::optional<int64_t> blob_ref_count(std::string_view hash) const;

  // Folders.
  std::vector<VaultFolder> list_folders(std::string_view ns) const;
  bool create_folder(std::string_view ns, std::string_view path) const;
  // Removes the folder and every folder below it (not a sibling sharing its
  // name prefix); limited to `ns` when given, in every namespace otherwise.
  int64_t delete_folder(std::string_view path,
                        std::optional<std::string_view> ns = std::nullopt) const;

  const db::DbPool& pool() const { return pool_; }

 private:
  db::DbPool pool_;
};

}  // namespace nolva::rag::vault
