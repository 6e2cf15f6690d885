#include "rag/store/graph.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <deque>
#include <unordered_set>

#include "db/like.hpp"
#include "log/logging.hpp"
#include "rag/store/entity_type.hpp"
#include "rag/store/records.hpp"
#include "rag/store/sql_steps.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::size_t kNeighborLimit = 10'000;

std::optional<std::string> prop_str(const Props& p, std::string_view key) {
  if (const auto* v = p.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::optional<float> prop_f32(const Props& p, std::string_view key) {
  const auto* v = p.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->to_number<double>());
}

void write_node(db::Connection& conn, const std::string& ns, const std::string& id,
                const Props& props) {
  const auto name = prop_str(props, "entity_name").value_or(id);
  conn.execute(
      "INSERT INTO rag_graph_nodes\n"
      "(namespace, id, entity_name, entity_type, description, source_id, file_path, data, "
      "created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
      "ON CONFLICT(namespace, id) DO UPDATE SET\n"
      "entity_name = excluded.entity_name,\n"
      "entity_type = excluded.entity_type,\n"
      "description = excluded.description,\n"
      "source_id = excluded.source_id,\n"
      "file_path = excluded.file_path,\n"
      "data = excluded.data",
      ns, id, name, prop_str(props, "entity_type"), prop_str(props, "description"),
      prop_str(props, "source_id"), prop_str(props, "file_path"), util::json::dump(props),
      util::now_ms());
}

void write_edge(db::Connection& conn, const std::string& ns, const std::string& src,
                const std::string& dst, const Props& props) {
  const double weight = static_cast<double>(prop_f32(props, "weight").value_or(1.0f));
  conn.execute(
      "INSERT INTO rag_graph_edges\n"
      "(namespace, src, dst, description, keywords, weight, source_id, file_path, data, "
      "created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
      "ON CONFLICT(namespace, src, dst) DO UPDATE SET\n"
      "description = excluded.description,\n"
      "keywords = excluded.keywords,\n"
      "weight = excluded.weight,\n"
      "source_id = excluded.source_id,\n"
      "file_path = excluded.file_path,\n"
      "data = excluded.data",
      ns, src, dst, prop_str(props, "description"), prop_str(props, "keywords"), weight,
      prop_str(props, "source_id"), prop_str(props, "file_path"), util::json::dump(props),
      util::now_ms());
}

enum class Sources { Unchanged, AllPurged, SomeKept };

// The item's source chunk ids (trimmed, empty pieces dropped) measured against
// `purged`; `kept` receives the surviving ids joined by ",".
Sources classify_sources(const Props& props, const std::set<std::string>& purged,
                         std::string& kept) {
  const auto text = prop_str(props, "source_id").value_or("");
  std::size_t total = 0;
  std::size_t survivors = 0;
  kept.clear();
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = util::trim(rest.substr(0, comma), util::Space::Unicode);
    if (!piece.empty()) {
      ++total;
      if (!purged.contains(std::string(piece))) {
        if (survivors++) kept += ',';
        kept += piece;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (survivors == total) return Sources::Unchanged;
  return survivors == 0 ? Sources::AllPurged : Sources::SomeKept;
}

// Whether the ","-joined id list names any of `ids` (pieces trimmed).
bool names_any(std::string_view list, const std::set<std::string>& ids) {
  while (true) {
    const auto comma = list.find(',');
    const auto piece = util::trim(list.substr(0, comma), util::Space::Unicode);
    if (!piece.empty() && ids.contains(std::string(piece))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

GraphNode node_row(db::Statement& st) {
  return {st.column_text(0), parse_props(st.column_text(1))};
}
GraphEdge edge_row(db::Statement& st) {
  return {st.column_text(0), st.column_text(1), parse_props(st.column_text(2))};
}

template <class T, class Map, class... A>
std::vector<T> read_all(const db::DbPool& pool, std::string_view sql, Map map, const A&... args) {
  return with_rag_errors([&] {
    std::vector<T> out;
    auto conn = pool.get();
    auto st = conn->prepare(sql);
    st.bind_all(args...);
    while (st.step()) out.push_back(map(st));
    return out;
  });
}

// Rewrites legacy entity types; returns the rows changed, or nothing when it ran before.
std::optional<int64_t> canonicalize_legacy_entity_types(const db::DbPool& pool) {
  constexpr std::string_view kMetaNs = "__meta__";
  constexpr std::string_view kMarker = "entity_type_canonicalized_v2";
  auto conn = pool.get();
  try {
    if (conn->query_scalar<std::string>(
            "SELECT value FROM rag_kv WHERE namespace = ?1 AND key = ?2", kMetaNs, kMarker)) {
      return std::nullopt;
    }
  } catch (const db::DbError&) {
    // An unreadable marker counts as absent: the rewrite is idempotent.
  }
  std::vector<std::string> types;
  {
    auto st = conn->prepare(
        "SELECT DISTINCT entity_type FROM rag_graph_nodes\n"
        "WHERE entity_type IS NOT NULL AND entity_type != ''");
    while (st.step()) types.push_back(st.column_text(0));
  }
  int64_t changed = 0;
  for (const auto& t : types) {
    const auto c = canonicalize_entity_type(t);
    if (c == t) continue;
    try {
      changed += conn->execute(
          "UPDATE rag_graph_nodes\n"
          "SET entity_type = ?1, data = json_set(data, '$.entity_type', ?1)\n"
          "WHERE entity_type = ?2",
          c, t);
    } catch (const db::DbError& e) {
      // json_set fails the whole statement on one row whose data is not JSON.
      logging::get("rag")->warn("实体类型归一 json_set 失败,退化为仅更新列 from={} to={} error={}",
                                t, c, e.what());
      try {
        changed += conn->execute(
            "UPDATE rag_graph_nodes SET entity_type = ?1 WHERE entity_type = ?2", c, t);
      } catch (const db::DbError&) {
      }
    }
  }
  conn->execute(
      "INSERT INTO rag_kv (namespace, key, value, status, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, NULL, ?4, ?4)\n"
      "ON CONFLICT(namespace, key) DO UPDATE SET value = excluded.value, updated_at = "
      "excluded.updated_at",
      kMetaNs, kMarker, std::to_string(changed), util::now_ms());
  return changed;
}

}  // namespace

void GraphStorage::initialize() const {
  try {
    const auto changed = canonicalize_legacy_entity_types(pool_);
    if (changed && *changed > 0) {
      logging::get("rag")->info("存量图谱实体类型已归一(中英/大小写并一) changed={}", *changed);
    }
  } catch (const std::exception& e) {
    logging::get("rag")->warn("存量图谱实体类型归一迁移失败(不挡启动,下次重试) error={}", e.what());
  }
}

Props parse_props(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::optional<GraphNode> GraphStorage::get_node(const std::string& id) const {
  auto rows = read_all<GraphNode>(
      pool_, "SELECT id, data FROM rag_graph_nodes WHERE namespace = ?1 AND id = ?2 LIMIT 1",
      node_row, ns_, id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void GraphStorage::upsert_node(const std::string& id, const Props& props) const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    write_node(*conn, ns_, id, props);
  });
}

void GraphStorage::upsert_nodes_batch(const std::vector<GraphNode>& nodes) const {
  for (const auto& n : nodes) upsert_node(n.id, n.props);
}

void GraphStorage::delete_node(const std::string& id) const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    conn->execute("DELETE FROM rag_graph_edges WHERE namespace = ?1 AND (src = ?2 OR dst = ?2)",
                  ns_, id);
    conn->execute("DELETE FROM rag_graph_nodes WHERE namespace = ?1 AND id = ?2", ns_, id);
    tx.commit();
  });
}

std::size_t GraphStorage::node_degree(const std::string& id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    return static_cast<std::size_t>(
        conn->query_scalar<int64_t>(
                "SELECT COUNT(*) FROM rag_graph_edges WHERE namespace = ?1 AND (src = ?2 OR dst "
                "= ?2)",
                ns_, id)
            .value_or(0));
  });
}

std::vector<std::pair<std::string, std::size_t>> GraphStorage::node_degrees_batch(
    const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& id : ids) out.emplace_back(id, node_degree(id));
  return out;
}

std::vector<GraphNode> GraphStorage::get_all_nodes() const {
  return read_all<GraphNode>(pool_, "SELECT id, data FROM rag_graph_nodes WHERE namespace = ?1",
                             node_row, ns_);
}

std::vector<GraphNode> GraphStorage::get_nodes_by_ids(const std::vector<std::string>& ids) const {
  std::vector<GraphNode> out;
  if (ids.empty()) return out;
  // Batches could return one node twice when `ids` repeats it across them.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  with_rag_errors([&] {
    auto conn = pool_.get();
    select_in(*conn, "SELECT id, data FROM rag_graph_nodes WHERE namespace = ? AND id IN ", ns_,
              std::span<const std::string>(unique),
              [&](db::Statement& st) { out.push_back(node_row(st)); });
  });
  return out;
}

std::optional<GraphEdge> GraphStorage::get_edge(const std::string& src,
                                                const std::string& dst) const {
  auto rows = read_all<GraphEdge>(pool_,
                                  "SELECT src, dst, data FROM rag_graph_edges\n"
                                  "WHERE namespace = ?1 AND src = ?2 AND dst = ?3 LIMIT 1",
                                  edge_row, ns_, src, dst);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void GraphStorage::upsert_edge(const std::string& src, const std::string& dst,
                               const Props& props) const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    write_edge(*conn, ns_, src, dst, props);
  });
}

void GraphStorage::upsert_edges_batch(const std::vector<GraphEdge>& edges) const {
  for (const auto& e : edges) upsert_edge(e.src, e.dst, e.props);
}

void GraphStorage::delete_edge(const std::string& src, const std::string& dst) const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->execute("DELETE FROM rag_graph_edges WHERE namespace = ?1 AND src = ?2 AND dst = ?3", ns_,
                  src, dst);
  });
}

std::vector<GraphEdge> GraphStorage::get_node_edges(const std::string& id) const {
  return read_all<GraphEdge>(pool_,
                             "SELECT src, dst, data FROM rag_graph_edges\n"
                             "WHERE namespace = ?1 AND (src = ?2 OR dst = ?2)",
                             edge_row, ns_, id);
}

std::vector<GraphEdge> GraphStorage::get_all_edges() const {
  return read_all<GraphEdge>(
      pool_, "SELECT src, dst, data FROM rag_graph_edges WHERE namespace = ?1", edge_row, ns_);
}

KnowledgeGraph GraphStorage::get_knowledge_graph(const std::string& start, std::size_t max_depth,
                                                 std::size_t max_nodes) const {
  KnowledgeGraph g;
  std::unordered_set<std::string> visited;
  std::deque<std::pair<std::string, std::size_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [id, depth] = std::move(queue.front());
    queue.pop_front();
    if (visited.contains(id)) continue;
    if (g.nodes.size() >= max_nodes) {
      g.is_truncated = true;
      break;
    }
    visited.insert(id);
    if (auto node = get_node(id)) g.nodes.push_back(std::move(*node));
    if (depth >= max_depth) continue;
    for (auto& e : get_node_edges(id)) {
      const std::string& next = e.src == id ? e.dst : e.src;
      if (!visited.contains(next)) queue.emplace_back(next, depth + 1);
      g.edges.push_back(std::move(e));
    }
  }
  return g;
}

std::vector<GraphNode> GraphStorage::get_neighbors(const std::string& id, std::size_t depth) const {
  auto g = get_knowledge_graph(id, depth, kNeighborLimit);
  std::erase_if(g.nodes, [&](const GraphNode& n) { return n.id == id; });
  return std::move(g.nodes);
}

std::vector<std::string> GraphStorage::search_labels(const std::string& query,
                                                     std::size_t limit) const {
  return read_all<std::string>(
      pool_,
      "SELECT entity_name FROM rag_graph_nodes\n"
      "WHERE namespace = ?1 AND entity_name LIKE ?2 ESCAPE '\\'\n"
      "ORDER BY entity_name LIMIT ?3",
      [](db::Statement& st) { return st.column_text(0); }, ns_, "%" + db::like_escape(query) + "%",
      static_cast<int64_t>(limit));
}

std::vector<std::string> GraphStorage::get_popular_labels(std::size_t limit) const {
  return read_all<std::string>(
      pool_,
      "SELECT id, COUNT(*) AS deg FROM (\n"
      "SELECT src AS id FROM rag_graph_edges WHERE namespace = ?1\n"
      "UNION ALL\n"
      "SELECT dst AS id FROM rag_graph_edges WHERE namespace = ?1\n"
      ") GROUP BY id ORDER BY deg DESC LIMIT ?2",
      [](db::Statement& st) { return st.column_text(0); }, ns_, static_cast<int64_t>(limit));
}

std::size_t GraphStorage::node_count() const {
  return with_rag_errors([&] {
    return count_in(pool_, "SELECT COUNT(*) FROM rag_graph_nodes WHERE namespace = ?1", ns_);
  });
}

std::size_t GraphStorage::edge_count() const {
  return with_rag_errors([&] {
    return count_in(pool_, "SELECT COUNT(*) FROM rag_graph_edges WHERE namespace = ?1", ns_);
  });
}

void GraphStorage::clear() const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    conn->execute("DELETE FROM rag_graph_edges WHERE namespace = ?1", ns_);
    conn->execute("DELETE FROM rag_graph_nodes WHERE namespace = ?1", ns_);
    tx.commit();
  });
}

SourceCompaction GraphStorage::compact_sources(const std::set<std::string>& purged) const {
  SourceCompaction out;
  if (purged.empty()) return out;
  with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    // Only rows whose copied source column names a purged id can change: the
    // column is screened here and only those rows' records are read and parsed.
    std::vector<GraphEdge> edges;
    {
      auto st = conn->prepare(
          "SELECT src, dst, source_id, data FROM rag_graph_edges\n"
          "WHERE namespace = ?1 AND source_id IS NOT NULL AND source_id != ''");
      st.bind_all(ns_);
      while (st.step()) {
        if (!names_any(st.column_text(2), purged)) continue;
        edges.push_back({st.column_text(0), st.column_text(1), parse_props(st.column_text(3))});
      }
    }
    std::set<std::pair<std::string, std::string>> removed;
    std::string kept;
    for (auto& e : edges) {
      switch (classify_sources(e.props, purged, kept)) {
        case Sources::Unchanged:
          break;
        case Sources::AllPurged:
          conn->execute(
              "DELETE FROM rag_graph_edges WHERE namespace = ?1 AND src = ?2 AND dst = ?3", ns_,
              e.src, e.dst);
          out.relationship_vector_ids.push_back(relationship_vector_id(e.src, e.dst));
          removed.emplace(e.src, e.dst);
          ++out.relationships_removed;
          break;
        case Sources::SomeKept:
          e.props["source_id"] = kept;
          write_edge(*conn, ns_, e.src, e.dst, e.props);
          ++out.relationships_compacted;
          break;
      }
    }
    std::vector<GraphNode> nodes;
    {
      auto st = conn->prepare(
          "SELECT id, source_id, data FROM rag_graph_nodes\n"
          "WHERE namespace = ?1 AND source_id IS NOT NULL AND source_id != ''");
      st.bind_all(ns_);
      while (st.step()) {
        if (!names_any(st.column_text(1), purged)) continue;
        nodes.push_back({st.column_text(0), parse_props(st.column_text(2))});
      }
    }
    for (auto& n : nodes) {
      switch (classify_sources(n.props, purged, kept)) {
        case Sources::Unchanged:
          break;
        case Sources::SomeKept:
          n.props["source_id"] = kept;
          write_node(*conn, ns_, n.id, n.props);
          ++out.entities_compacted;
          break;
        case Sources::AllPurged: {
          auto st = conn->prepare(
              "SELECT src, dst FROM rag_graph_edges WHERE namespace = ?1 AND (src = ?2 OR dst = "
              "?2)");
          st.bind_all(ns_, n.id);
          while (st.step()) {
            auto pair = std::pair(st.column_text(0), st.column_text(1));
            if (removed.contains(pair)) continue;
            out.relationship_vector_ids.push_back(relationship_vector_id(pair.first, pair.second));
            removed.insert(std::move(pair));
            ++out.relationships_removed;
            // An edge compacted above goes with its node after all.
            if (out.relationships_compacted > 0) --out.relationships_compacted;
          }
          conn->execute(
              "DELETE FROM rag_graph_edges WHERE namespace = ?1 AND (src = ?2 OR dst = ?2)", ns_,
              n.id);
          conn->execute("DELETE FROM rag_graph_nodes WHERE namespace = ?1 AND id = ?2", ns_, n.id);
          out.entity_vector_ids.push_back(entity_vector_id(n.id));
          ++out.entities_removed;
          break;
        }
      }
    }
    tx.commit();
  });
  return out;
}

float GraphStorage::adjust_edge_weight(const std::string& src, const std::string& dst,
                                       double delta) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    Props props;
    {
      auto st = conn->prepare(
          "SELECT data FROM rag_graph_edges WHERE namespace = ?1 AND src = ?2 AND dst = ?3");
      st.bind_all(ns_, src, dst);
      if (st.step()) props = parse_props(st.column_text(0));
    }
    double weight = 0.5;
    if (const auto* w = props.if_contains("weight"); w && w->is_number()) {
      weight = w->to_number<double>();
    }
    weight = std::clamp(weight + delta, 0.0, 1.0);
    props["weight"] = weight;
    write_edge(*conn, ns_, src, dst, props);
    tx.commit();
    return static_cast<float>(weight);
  });
}

}  // namespace nolva::rag::store
