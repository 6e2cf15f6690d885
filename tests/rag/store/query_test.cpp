#include "rag/store/query.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "rag/store/entity_type.hpp"

namespace nolva::rag::store {
namespace {

TEST(RagQueryRecords, ResultJson) {
  QueryResult empty;
  EXPECT_EQ(
      to_json_text(empty),
      R"({"answer":"","context":{"entities":[],"relationships":[],"chunks":[]},"elapsed_ms":0,"tokens_used":0})");

  QueryResult r;
  r.answer = "好";
  r.context.entities.push_back({"A", "人物", "d", {"c1", "c2"}});
  r.context.relationships.push_back({"A", "B", "r", 1.0F});
  r.context.chunks.push_back({"c1", "text", std::nullopt, 0.85F});
  r.context.chunks.push_back({"c2", "t", "a.md", std::numeric_limits<float>::quiet_NaN()});
  r.elapsed_ms = 12;
  EXPECT_EQ(
      to_json_text(r),
      R"({"answer":"好","context":{"entities":[{"name":"A","entity_type":"人物","description":"d","source_ids":["c1","c2"]}],)"
      R"("relationships":[{"src":"A","dst":"B","description":"r","weight":1.0}],)"
      R"("chunks":[{"id":"c1","content":"text","score":0.85},{"id":"c2","content":"t","file_path":"a.md","score":null}]},)"
      R"("elapsed_ms":12,"tokens_used":0})");
}

TEST(RagQueryRecords, ParamsAndModes) {
  auto p = query_params_from_json_text(R"({"other":1})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->mode, QueryMode::Mix);
  EXPECT_EQ(p->top_k, 60U);
  EXPECT_EQ(p->chunk_top_k, 20U);
  EXPECT_FALSE(p->max_total_tokens);
  EXPECT_FALSE(p->stream);

  p = query_params_from_json_text(R"({"mode":"hybrid","max_total_tokens":500})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, QueryMode::Hybrid);
  EXPECT_EQ(p->max_total_tokens, 500U);
  EXPECT_EQ(mode_name(QueryMode::Mix), "mix");

  auto bad = query_params_from_json_text(R"({"mode":"Hybrid"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown variant `Hybrid`"), std::string::npos) << bad.error();
  bad = query_params_from_json_text(R"({"top_k":1,"top_k":2})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("duplicate field `top_k`"), std::string::npos) << bad.error();
}

TEST(RagEntityType, Canonicalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Person ", "人物"},
      {"PERSON", "人物"},
      {"persons", "persons"},
      {"ORG", "组织"},
      {"Organisation", "组织"},
      {"organizations", "organizations"},
      {"人", "人物"},
      {"人物 ", "人物"},
      {"Animal", "animal"},
      {"其他", "其他"},
      {"", ""},
      {"   ", ""},
      {"ＰＥＲＳＯＮ", "ｐｅｒｓｏｎ"},
      {"DateTime", "时间"},
      {"date time", "date time"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(canonicalize_entity_type(in), want) << in;
    EXPECT_EQ(canonicalize_entity_type(want), want) << want;
  }
}

}  // namespace
}  // namespace nolva::rag::store
