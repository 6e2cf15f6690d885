#pragma once

// Chunk retrieval: embed the question, rank the chunk vectors, search the
// keyword index, fuse both rankings by reciprocal rank and load the chunk texts.
//
// Synchronous (the storages block): callers on the async runtime run it on the
// blocking pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "rag/store/adapters.hpp"
#include "rag/store/kv.hpp"
#include "rag/store/query.hpp"
#include "rag/store/vectors.hpp"

namespace nolva::rag::store {

// Reciprocal-rank fusion with k = 60: ids ordered by fused score, then best
// rank, then id text; at most `limit`.
std::vector<std::string> rrf_fuse(const std::vector<std::vector<std::string>>& lists,
                                  std::size_t limit);

// The hits whose metadata member "type" is the string `type`, in order.
std::vector<VectorSearchResult> filter_by_type(const std::vector<VectorSearchResult>& hits,
                                               std::string_view type);

class ChunkRetriever {
 public:
  // `fts` absent: no keyword search. `embedder` null: keyword search only.
  // An embedder whose dimension differs from the stored vectors' is refused
  // (RagError InvalidInput): its vectors cannot be compared with them, and the
  // stored vectors need a re-embed first.
  ChunkRetriever(std::optional<db::DbPool> fts, std::shared_ptr<const KvStorage> kv,
                 std::shared_ptr<const VectorStorage> vectors,
                 std::shared_ptr<const RagEmbedder> embedder);

  // The `chunk_top_k` best chunks for `query`, in fused order. When embedding
  // fails the keyword ranking alone answers.
  std::vector<ContextChunk> retrieve(std::string_view query, std::size_t chunk_top_k) const;

  // The steps, for callers that search in their own way.
  std::vector<VectorSearchResult> vector_hits(std::string_view query, std::size_t k) const;
  std::vector<VectorSearchResult> fuse_with_fts(std::string_view query,
                                                const std::vector<VectorSearchResult>& hits,
                                                std::size_t k) const;
  std::vector<ContextChunk> hydrate(const std::vector<VectorSearchResult>& hits) const;

 private:
  std::optional<db::DbPool> fts_;
  std::shared_ptr<const KvStorage> kv_;
  std::shared_ptr<const VectorStorage> vectors_;
  std::shared_ptr<const RagEmbedder> embedder_;
};

}  // namespace nolva::rag::store
