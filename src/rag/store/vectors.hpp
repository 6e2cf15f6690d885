#pragma once

// Vector storage of the knowledge base (table rag_vectors): chunk, entity and
// relationship vectors share one namespace and are told apart by the metadata
// member "type".
//
// Searches run over an in-memory copy: every vector of the namespace whose
// length is the storage's dimension, in one contiguous row-major matrix with
// the rows' norms beside it, loaded from the BLOBs on first search. Writes
// through this instance go to SQLite first and are applied to the matrix after
// their commit, so the matrix never holds what the file does not. Invariant:
// this instance is the only writer of its namespace (the knowledge base builds
// one per account); writes made elsewhere are seen after reload().
//
// Synchronous and safe to share between threads: searches hold a shared lock on
// the matrix, applying a write holds it exclusively.

#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace nolva::rag::store {

struct VectorSearchResult {
  std::string id;
  float score = 0;              // cosine similarity to the query
  boost::json::value metadata;  // null when the stored text does not parse
};

struct MetadataFilter {
  // Only these ids are ranked (an empty list ranks nothing).
  std::optional<std::vector<std::string>> allowed_ids;
  // Only rows whose metadata member "type" is this string are ranked.
  std::optional<std::string> type;
};

struct VectorRecord {
  std::string id;
  std::vector<float> vector;
  boost::json::value metadata;
};

// Little-endian IEEE 754 floats, no header. Throws RagError (Storage) when the
// byte count is not a multiple of 4.
std::vector<float> blob_to_vec(std::span<const unsigned char> bytes);

class VectorStorage {
 public:
  VectorStorage(db::DbPool pool, std::string ns, std::size_t dimension);
  ~VectorStorage();

  const std::string& name_space() const { return ns_; }
  std::size_t dimension() const { return dimension_; }

  // The best `top_k` rows by cosine similarity, best first; ties keep load
  // order and NaN scores come last. `ids`, when given and not empty, limits the
  // search to those rows. A query of another length is refused (InvalidInput).
  std::vector<VectorSearchResult> query(std::span<const float> q, std::size_t top_k,
                                        const std::vector<std::string>* ids = nullptr) const;
  // As query, with the filter applied before ranking, so up to `top_k` rows
  // that pass it come back however many rows of other kinds score higher.
  std::vector<VectorSearchResult> query_filtered(std::span<const float> q, std::size_t top_k,
                                                 const std::vector<std::string>* ids,
                                                 const MetadataFilter* filter) const;

  // All or nothing; a vector of another length refuses the whole call.
  void upsert(const std::vector<VectorRecord>& records);
  void remove(const std::vector<std::string>& ids);
  void delete_entity(const std::string& entity_name);
  void delete_entity_relations(const std::string& entity_name);
  // Stored vectors as they are, whatever their length.
  std::optional<std::vector<float>> get_by_id(const std::string& id) const;
  std::vector<std::pair<std::string, std::vector<float>>> get_by_ids(
      const std::vector<std::string>& ids) const;
  std::size_t count() const;
  bool is_empty() const { return count() == 0; }
  void clear();

  // Drops the in-memory matrix; the next search loads it again from the file.
  void reload();

 private:
  struct Matrix;
  // The loaded matrix, loading it when needed; returned with the shared lock held.
  std::pair<std::shared_lock<std::shared_mutex>, const Matrix*> matrix() const;
  std::vector<VectorSearchResult> rank(std::span<const float> q, std::size_t top_k,
                                       const std::vector<std::string>* ids,
                                       const std::string* type) const;

  db::DbPool pool_;
  std::string ns_;
  std::size_t dimension_;
  std::mutex write_mu_;  // orders commit + apply of this instance's writes
  mutable std::shared_mutex mu_;
  mutable std::unique_ptr<Matrix> matrix_;  // null until loaded
};

}  // namespace nolva::rag::store
