#include "rag/store/graph.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fixture.hpp"

namespace nolva::rag::store {
namespace {

Props props(const char* json) { return boost::json::parse(json).as_object(); }

std::vector<std::string> node_ids(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<std::string> edge_names(const std::vector<GraphEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.src + ">" + e.dst);
  return out;
}

TEST(RagGraph, NodesEdgesAndCopiedColumns) {
  test::RagDb db;
  GraphStorage g(db.pool, "ns");
  g.upsert_node("a", {});
  g.upsert_node("b", props(R"({"entity_name":5,"entity_type":"人物"})"));
  g.upsert_edge("a", "b", props(R"({"weight":0.1,"description":"knows"})"));
  g.upsert_edge("b", "c", props(R"({"weight":"2"})"));
  {
    auto conn = db.pool.get();
    EXPECT_EQ(
        conn->query_scalar<std::string>("SELECT entity_name FROM rag_graph_nodes WHERE id = 'b'"),
        "b");
    EXPECT_EQ(conn->query_scalar<double>("SELECT weight FROM rag_graph_edges WHERE src = 'a'"),
              static_cast<double>(0.1f));
    EXPECT_EQ(conn->query_scalar<double>("SELECT weight FROM rag_graph_edges WHERE src = 'b'"),
              1.0);
    conn->execute(
        "INSERT INTO rag_graph_nodes (namespace, id, entity_name, data, created_at) "
        "VALUES ('ns', 'torn', 'torn', '{oops', 1)");
  }
  EXPECT_TRUE(g.get_node("a")->props.empty());
  EXPECT_TRUE(g.get_node("torn")->props.empty());
  EXPECT_EQ(g.get_edge("a", "b")->props.at("weight").as_double(), 0.1);
  EXPECT_FALSE(g.has_edge("b", "a"));
  EXPECT_EQ(edge_names(g.get_node_edges("b")), (std::vector<std::string>{"a>b", "b>c"}));
  EXPECT_EQ(node_ids(g.get_nodes_by_ids({"a", "a", "nope"})), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.node_degree("b"), 2u);

  g.delete_edge("b", "a");
  EXPECT_EQ(g.edge_count(), 2u);
  g.delete_node("c");  // no row, but its edge goes
  EXPECT_EQ(g.edge_count(), 1u);
  g.clear();
  EXPECT_EQ(g.node_count() + g.edge_count(), 0u);
}

TEST(RagGraph, Traversal) {
  test::RagDb db;
  GraphStorage g(db.pool, "ns");
  for (const char* id : {"a", "b", "c"}) g.upsert_node(id, {});
  g.upsert_edge("a", "b", {});
  g.upsert_edge("b", "c", {});

  auto only_a = g.get_knowledge_graph("a", 0, 10);
  EXPECT_EQ(node_ids(only_a.nodes), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(only_a.edges.empty());
  EXPECT_FALSE(only_a.is_truncated);
  EXPECT_TRUE(g.get_knowledge_graph("a", 2, 0).is_truncated);

  auto two = g.get_knowledge_graph("a", 2, 10);
  EXPECT_EQ(node_ids(two.nodes), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(edge_names(two.edges), (std::vector<std::string>{"a>b", "a>b", "b>c"}));
  EXPECT_FALSE(two.is_truncated);

  g.upsert_edge("a", "c", {});
  auto cut = g.get_knowledge_graph("a", 1, 2);
  EXPECT_EQ(cut.nodes.size(), 2u);
  EXPECT_TRUE(cut.is_truncated);
  EXPECT_EQ(node_ids(g.get_neighbors("a", 1)), (std::vector<std::string>{"b", "c"}));
}

TEST(RagGraph, LabelsAndPopularity) {
  test::RagDb db;
  GraphStorage g(db.pool, "ns");
  for (const char* id : {"abc", "a_c", "Apple", "x"}) g.upsert_node(id, {});
  g.upsert_edge("x", "x", {});
  g.upsert_edge("abc", "x", {});
  // The query is matched literally: "_" is no wildcard.
  EXPECT_EQ(g.search_labels("a_c", 10), (std::vector<std::string>{"a_c"}));
  EXPECT_EQ(g.search_labels("", 2), (std::vector<std::string>{"Apple", "a_c"}));
  EXPECT_EQ(g.search_labels("APP", 10), (std::vector<std::string>{"Apple"}));
  EXPECT_EQ(g.get_popular_labels(1), (std::vector<std::string>{"x"}));
  EXPECT_EQ(g.node_degree("x"), 2u);
}

}  // namespace
}  // namespace nolva::rag::store

namespace nolva::rag::store {
namespace {

TEST(RagGraph, InitializeFoldsLegacyTypesOnce) {
  test::RagDb db;
  GraphStorage g(db.pool, "ns");
  GraphStorage other(db.pool, "other");
  g.upsert_node("a", props(R"({"entity_type":"Person"})"));
  g.upsert_node("b", props(R"({"entity_type":"其他"})"));
  other.upsert_node("c", props(R"({"entity_type":"ORG"})"));
  db.pool.get()->execute(
      "INSERT INTO rag_graph_nodes (namespace, id, entity_name, entity_type, data, created_at) "
      "VALUES ('ns', 'bad', 'bad', 'people', 'not json', 0)");
  g.initialize();
  EXPECT_EQ(g.get_node("a")->props.at("entity_type"), "人物");
  EXPECT_EQ(g.get_node("b")->props.at("entity_type"), "其他");
  EXPECT_EQ(other.get_node("c")->props.at("entity_type"), "组织");
  auto conn = db.pool.get();
  EXPECT_EQ(
      conn->query_scalar<std::string>("SELECT entity_type FROM rag_graph_nodes WHERE id = 'bad'"),
      "人物");
  EXPECT_EQ(conn->query_scalar<std::string>(
                "SELECT value FROM rag_kv WHERE namespace = '__meta__' AND key = "
                "'entity_type_canonicalized_v2'"),
            "3");
  // The marker stops a second run.
  g.upsert_node("d", props(R"({"entity_type":"Company"})"));
  g.initialize();
  EXPECT_EQ(g.get_node("d")->props.at("entity_type"), "Company");
}

}  // namespace
}  // namespace nolva::rag::store
