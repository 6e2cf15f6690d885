#pragma once

// The knowledge graph (tables rag_graph_nodes and rag_graph_edges): entities as
// nodes and relationships as directed edges, each with a free property map.
// The `data` column is the record; the other columns copy selected properties
// for filtering and counting in SQL. Edges may name nodes that have no row;
// only delete_node removes a node's edges with it.
//
// Synchronous; each call takes its own pooled connection. Traversals read the
// tables query by query (no in-memory graph) and are not snapshots.

#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace nolva::rag::store {

using Props = boost::json::object;

struct GraphNode {
  std::string id;
  Props props;
};

struct GraphEdge {
  std::string src;
  std::string dst;
  Props props;
};

struct KnowledgeGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool is_truncated = false;  // the node limit stopped the walk
};

// What a compaction changed, and the vectors that belong to what it deleted
// (the caller removes them from the vector storage).
struct SourceCompaction {
  std::size_t entities_removed = 0;
  std::size_t entities_compacted = 0;
  std::size_t relationships_removed = 0;
  std::size_t relationships_compacted = 0;
  std::vector<std::string> entity_vector_ids;
  std::vector<std::string> relationship_vector_ids;
};

// Stored `data` read back as a property map; anything but one JSON object
// (trailing white space allowed) gives an empty map.
Props parse_props(std::string_view text);

class GraphStorage {
 public:
  GraphStorage(db::DbPool pool, std::string ns) : pool_(std::move(pool)), ns_(std::move(ns)) {}

  const std::string& name_space() const { return ns_; }

  // Once per database (a marker row in rag_kv's "__meta__" namespace records
  // it), folds the stored entity types of every namespace onto the canonical
  // vocabulary. A failed migration is logged and retried at the next start;
  // it never stops the knowledge base from starting.
  void initialize() const;

  std::optional<GraphNode> get_node(const std::string& id) const;
  bool has_node(const std::string& id) const { return get_node(id).has_value(); }
  // Replaces the whole map and every copied column; created_at stays the first insert's.
  void upsert_node(const std::string& id, const Props& props) const;
  // Stops at the first failure; earlier items stay written.
  void upsert_nodes_batch(const std::vector<GraphNode>& nodes) const;
  // The node and every edge naming it, in one transaction.
  void delete_node(const std::string& id) const;
  // Edges at either end, each row once (a self-loop counts 1).
  std::size_t node_degree(const std::string& id) const;
  std::vector<std::pair<std::string, std::size_t>> node_degrees_batch(
      const std::vector<std::string>& ids) const;
  std::vector<GraphNode> get_all_nodes() const;
  // Each stored node once, in table order; long lists run in batches.
  std::vector<GraphNode> get_nodes_by_ids(const std::vector<std::string>& ids) const;

  std::optional<GraphEdge> get_edge(const std::string& src, const std::string& dst) const;
  bool has_edge(const std::string& src, const std::string& dst) const {
    return get_edge(src, dst).has_value();
  }
  void upsert_edge(const std::string& src, const std::string& dst, const Props& props) const;
  void upsert_edges_batch(const std::vector<GraphEdge>& edges) const;
  void delete_edge(const std::string& src, const std::string& dst) const;
  std::vector<GraphEdge> get_node_edges(const std::string& id) const;
  std::vector<GraphEdge> get_all_edges() const;

  // Breadth-first from `start` (a node id), expanding nodes up to `max_depth`
  // and collecting at most `max_nodes` nodes.
  KnowledgeGraph get_knowledge_graph(const std::string& start, std::size_t max_depth,
                                     std::size_t max_nodes) const;
  // The nodes within `depth` of `id`, without `id` itself (at most 10,000).
  std::vector<GraphNode> get_neighbors(const std::string& id, std::size_t depth) const;
  // Entity names containing `query` literally ("%" and "_" match themselves),
  // case-insensitive for ASCII, sorted by name.
  std::vector<std::string> search_labels(const std::string& query, std::size_t limit) const;
  // Node ids by degree (each end counts, so a self-loop counts 2), highest first.
  std::vector<std::string> get_popular_labels(std::size_t limit) const;
  // Entities and relationships remember the chunks they came from in their
  // "source_id" member (ids joined by ","). Those whose sources are all in
  // `purged` are deleted (a node with its edges); the others lose the purged
  // ids. Items without sources are never touched. One IMMEDIATE transaction:
  // concurrent writers see the graph before or after, never half compacted.
  SourceCompaction compact_sources(const std::set<std::string>& purged) const;
  // Adds `delta` to the edge's weight (0.5 when it has none), clamped to
  // [0, 1], creating the edge when missing; read and write in one IMMEDIATE
  // transaction, so concurrent adjustments are never lost. Returns the new weight.
  float adjust_edge_weight(const std::string& src, const std::string& dst, double delta) const;
  std::size_t node_count() const;
  std::size_t edge_count() const;
  void clear() const;

 private:
  db::DbPool pool_;
  std::string ns_;
};

}  // namespace nolva::rag::store
