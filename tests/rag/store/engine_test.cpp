#include "rag/store/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

#include "fake_embedder.hpp"
#include "fixture.hpp"
#include "rag/store/fts.hpp"
#include "rag/store/records.hpp"
#include "scripted_llm.hpp"

namespace nolva::rag::store {
namespace {

namespace bj = boost::json;
constexpr std::size_t kDim = 128;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<VectorRecord> v;
    auto entity = [&](const std::string& name, const char* type, const char* desc) {
      bj::object m{{"type", "entity"},
                   {"entity_name", name},
                   {"entity_type", type},
                   {"description", desc},
                   {"source_id", "c1,c2"}};
      v.push_back({"ent-" + name, embedder_->embed_one(name + " " + desc), m});
      graph_->upsert_node(name,
                          {{"entity_type", type}, {"description", desc}, {"source_id", "c1"}});
    };
    entity("Alice", "人物", "engineer");
    entity("Acme", "组织", "robot maker");
    entity("Paris", "地点", "city in France");
    auto rel = [&](const std::string& s, const std::string& d, const char* desc, bj::value w) {
      bj::object m{
          {"type", "relationship"}, {"src", s}, {"dst", d}, {"description", desc}, {"weight", w}};
      v.push_back({"rel-" + s + d, embedder_->embed_one(desc), m});
      graph_->upsert_edge(s, d, {{"description", desc}, {"weight", w}});
    };
    rel("Alice", "Acme", "employment at the company", 2);
    rel("Acme", "Paris", "headquarters location", "heavy");
    graph_->upsert_edge("Alice", "Bob", {{"description", "knows"}});  // Bob was not retrieved
    graph_->delete_node("Paris");                                     // an edge end without a node
    rel("Acme", "Paris", "headquarters location", "heavy");

    std::vector<std::pair<std::string, bj::value>> records;
    for (const char* text :
         {"Alice joined Acme as an engineer in 2020.", "Acme builds warehouse robots in Paris."}) {
      auto c = Chunk::text("doc", text, records.size(), 8);
      c.file_path = "notes.md";
      records.emplace_back(c.id, to_json(c));
      v.push_back({c.id, embedder_->embed_one(text), bj::parse(R"({"type":"chunk"})")});
      fts::insert_chunks(db_.pool, "f", "doc", std::span<const Chunk>(&c, 1));
    }
    kv_->upsert(records);
    vectors_->upsert(v);
  }

  QueryEngine engine(std::shared_ptr<const RagEmbedder> e) const {
    return QueryEngine(kv_, vectors_, graph_, std::move(e), llm_, db_.pool);
  }

  test::RagDb db_;
  std::shared_ptr<KvStorage> kv_ = std::make_shared<KvStorage>(db_.pool, "default");
  std::shared_ptr<VectorStorage> vectors_ =
      std::make_shared<VectorStorage>(db_.pool, "default", kDim);
  std::shared_ptr<GraphStorage> graph_ = std::make_shared<GraphStorage>(db_.pool, "default");
  std::shared_ptr<test::FakeEmbedder> embedder_ = std::make_shared<test::FakeEmbedder>(kDim);
  std::shared_ptr<test::ScriptedLlm> llm_ =
      std::make_shared<test::ScriptedLlm>([](const test::LlmCall& c) -> std::string {
        if (c.task == RagLlmTask::Extraction) {
          return R"({"high_level_keywords":["employment"],"low_level_keywords":["Alice","Acme"]})";
        }
        return "answer";
      });
  test::Runner runner_;
};

std::set<std::string> names(const QueryContext& c) {
  std::set<std::string> out;
  for (const auto& e : c.entities) out.insert(e.name);
  return out;
}
std::set<std::string> pairs(const QueryContext& c) {
  std::set<std::string> out;
  for (const auto& r : c.relationships) out.insert(r.src + ">" + r.dst);
  return out;
}

TEST_F(Engine, LocalAndGlobalRetrieval) {
  const auto e = engine(embedder_);
  // Local: entities found through the question and its keywords, edges only among them.
  auto local = e.local("who works where", {"Alice", "Acme"}, 60);
  EXPECT_EQ(names(local), (std::set<std::string>{"Acme", "Alice", "Paris"}));
  EXPECT_EQ(pairs(local), (std::set<std::string>{"Alice>Acme", "Acme>Paris"}));
  for (const auto& r : local.relationships) {
    EXPECT_FLOAT_EQ(r.weight, r.src == "Alice" ? 2.0F : 1.0F);  // a text weight reads as 1
  }
  for (const auto& ent : local.entities)
    EXPECT_EQ(ent.source_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(e.local("x", {}, 1).entities.size(), 1U);

  // Global: relationships, then the nodes at their ends (Paris has no node).
  auto global = e.global("q", {"employment", "headquarters"}, 60);
  EXPECT_EQ(pairs(global), (std::set<std::string>{"Alice>Acme", "Acme>Paris"}));
  EXPECT_EQ(names(global), (std::set<std::string>{"Acme", "Alice"}));
  EXPECT_TRUE(e.global("q", {}, 0).relationships.empty());
}

TEST_F(Engine, ModesRenderAndAnswer) {
  const auto e = engine(embedder_);
  QueryParams p;
  p.mode = QueryMode::Mix;
  auto r = runner_.run(e.query("Where does Alice work?", p));
  EXPECT_EQ(r.answer, "answer");
  EXPECT_FALSE(r.context.entities.empty());
  EXPECT_FALSE(r.context.chunks.empty());
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 2U);  // keywords, then the answer
  EXPECT_EQ(calls[1].task, RagLlmTask::Answer);
  EXPECT_EQ(calls[1].max_tokens, 3072U);
  EXPECT_NE(calls[1].user.find("### 实体 ###"), std::string::npos);
  EXPECT_NE(calls[1].user.find("### 文档片段 ###"), std::string::npos);
  EXPECT_NE(calls[1].user.find("\n\n问题: Where does Alice work?\n\n请仅基于上面的上下文回答。"),
            std::string::npos);

  // Hybrid extracts once (the second lookup is cached) and merges both sides.
  p.mode = QueryMode::Hybrid;
  auto h = runner_.run(e.retrieve_only("Where does Alice work?", p));
  EXPECT_EQ(llm_->calls().size(), 2U);
  EXPECT_EQ(pairs(h), (std::set<std::string>{"Alice>Acme", "Acme>Paris"}));

  // The context handed to the model stays within max_total_tokens.
  p.mode = QueryMode::Mix;
  p.max_total_tokens = 40;
  runner_.run(e.query("Where does Alice work?", p));
  calls = llm_->calls();
  EXPECT_EQ(calls.back().max_tokens, 40U);
  const auto& user = calls.back().user;
  const auto ctx_len = user.find("\n\n问题: ") - std::string_view("上下文:\n").size();
  EXPECT_LE(ctx_len, 40U * 3 + 2);

  p = {};
  p.mode = QueryMode::Bypass;
  runner_.run(e.query("hi", p));
  EXPECT_EQ(llm_->calls().back().system, "你是一个直接回答问题的助手。请用中文简洁回答。");
  EXPECT_EQ(llm_->calls().back().max_tokens, 1024U);
}

TEST_F(Engine, WithoutEmbeddingModelChunksComeFromTheKeywordIndex) {
  const auto e = engine(std::make_shared<NullEmbedder>(kDim));
  QueryParams p;
  p.mode = QueryMode::Mix;
  auto ctx = runner_.run(e.retrieve_only("warehouse robots", p));
  EXPECT_TRUE(ctx.entities.empty());
  ASSERT_FALSE(ctx.chunks.empty());
  EXPECT_NE(ctx.chunks[0].content.find("warehouse"), std::string::npos);
  EXPECT_EQ(ctx.chunks[0].score, 0.0F);

  p.mode = QueryMode::Naive;
  runner_.run(e.query("nothing matches zzz", p));
  EXPECT_NE(llm_->calls().back().user.find("上下文:\n(无)\n\n"), std::string::npos);
}

TEST(RagRender, BlocksAndMerges) {
  EXPECT_EQ(render_entities({}), "");
  EXPECT_EQ(render_entities({{"A", "人物", "d", {}}}), "### 实体 ###\n\n**A** (人物): d\n\n");
  EXPECT_EQ(render_relationships({{"A", "B", "r", 1.0F}}),
            "### 关系 ###\n\n- A → B: r (w=1.00)\n\n");
  EXPECT_EQ(render_chunks({{"c", "text", std::nullopt, 0}}),
            "### 文档片段 ###\n\n--- chunk c ---\ntext\n\n");
  auto ent = [](const char* n, const char* d = "") { return ContextEntity{n, "", d, {}}; };
  auto merged =
      merge_entities({ent("x", "first"), ent("y")}, {ent("x", "second"), ent("z"), ent("w")});
  std::vector<std::string> got;
  for (const auto& e : merged) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(merged[0].description, "first");
  auto rels = merge_relationships({{"A", "B", "", 1}}, {{"B", "A", "", 1}, {"A", "B", "", 1}});
  EXPECT_EQ(rels.size(), 2U);
  EXPECT_EQ(fit_context("line one\nline two\n", 3), "line one\n");
  EXPECT_EQ(fit_context("short", std::nullopt), "short");
}

}  // namespace
}  // namespace nolva::rag::store
