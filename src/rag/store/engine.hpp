#pragma once

// The query engine: chunk, entity-centred (local) and relationship-centred
// (global) retrieval over the one vector namespace, the graph and the keyword
// index, the rendering of what was found into the model's context, and the
// answer composed from that context alone.
//
// The retrieval steps themselves are synchronous (embedding and SQLite block);
// the coroutine entry points run them on the blocking pool and make the model
// calls in between. One engine per knowledge base; shared and thread-safe.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "rag/store/adapters.hpp"
#include "rag/store/graph.hpp"
#include "rag/store/keywords.hpp"
#include "rag/store/kv.hpp"
#include "rag/store/query.hpp"
#include "rag/store/retrieval.hpp"
#include "rag/store/vectors.hpp"

namespace nolva::rag::store {

// Alternates a[0], b[0], a[1], b[1], …; the first entry of a key wins (the
// name of an entity, the ordered (src, dst) pair of a relationship).
std::vector<ContextEntity> merge_entities(const std::vector<ContextEntity>& a,
                                          const std::vector<ContextEntity>& b);
std::vector<ContextRelationship> merge_relationships(const std::vector<ContextRelationship>& a,
                                                     const std::vector<ContextRelationship>& b);

// Text blocks of the model's context; each is empty for an empty list.
std::string render_entities(const std::vector<ContextEntity>& entities);
std::string render_relationships(const std::vector<ContextRelationship>& relationships);
std::string render_chunks(const std::vector<ContextChunk>& chunks);

// `context` cut at a line end so that its estimated token count stays within
// `max_tokens` (nothing is cut without a bound).
std::string fit_context(std::string context, std::optional<std::size_t> max_tokens);

// Asks the model to answer `question` from `context` alone.
boost::asio::awaitable<std::string> synthesize(const RagLlm& llm, std::string context,
                                               std::string question, std::uint32_t max_tokens);

class QueryEngine {
 public:
  // `fts` absent: no keyword index. The embedder's dimension must be the
  // vector storage's (RagError InvalidInput otherwise: re-embed first).
  QueryEngine(std::shared_ptr<const KvStorage> kv, std::shared_ptr<const VectorStorage> vectors,
              std::shared_ptr<const GraphStorage> graph,
              std::shared_ptr<const RagEmbedder> embedder, std::shared_ptr<const RagLlm> llm,
              std::optional<db::DbPool> fts);

  // Retrieves by mode, renders the context and answers; the result carries the
  // context it was composed from and the elapsed time.
  boost::asio::awaitable<QueryResult> query(std::string question, QueryParams params) const;
  // Retrieval by mode, without an answer (bypass retrieves nothing).
  boost::asio::awaitable<QueryContext> retrieve_only(std::string question,
                                                     QueryParams params) const;
  // Local retrieval (entities and their relationships) with keywords the
  // caller chose instead of the model's.
  boost::asio::awaitable<QueryContext> retrieve_with_keywords(std::string question,
                                                              std::vector<std::string> keywords,
                                                              QueryParams params) const;

  // The synchronous steps (callers already on a blocking thread).
  std::vector<ContextChunk> chunks(std::string_view question, std::size_t chunk_top_k) const;
  // Entities matching the question and its first five keywords, and the
  // relationships among them.
  QueryContext local(std::string_view question, const std::vector<std::string>& low_level,
                     std::size_t top_k) const;
  // Relationships matching the high-level keywords (the question when there
  // are none), and the entities at their ends.
  QueryContext global(std::string_view question, const std::vector<std::string>& high_level,
                      std::size_t top_k) const;

  const KeywordExtractor& keywords() const { return *keywords_; }

 private:
  // Graph retrieval needs vectors; without a working embedder it finds nothing
  // rather than failing the query (the chunk side still answers from the
  // keyword index).
  template <class F>
  QueryContext graph_side(F&& retrieve) const;

  std::shared_ptr<const KvStorage> kv_;
  std::shared_ptr<const VectorStorage> vectors_;
  std::shared_ptr<const GraphStorage> graph_;
  std::shared_ptr<const RagEmbedder> embedder_;
  std::shared_ptr<const RagLlm> llm_;
  std::shared_ptr<const KeywordExtractor> keywords_;
  ChunkRetriever chunks_;
};

}  // namespace nolva::rag::store
