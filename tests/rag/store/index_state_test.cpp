#include "rag/store/index_state.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace nolva::rag::store {
namespace {

using S = IndexStage;

IndexFingerprint current() { return {"h1", "local:m:768", "c1800o150", 2}; }

IndexState matching_state() {
  return {"f", "h1", "local:m:768", 2, "c1800o150", {"chunk", "embed", "graph_extract"}, 1};
}

TEST(RagIndexPlanner, RulesInOrder) {
  struct Case {
    const char* name;
    IndexSource source;
    std::optional<IndexState> stored;
    IndexReason reason;
    bool force, graph, artifacts;
    std::vector<IndexStage> stages;
    std::string rationale;
    bool want_force;
  };
  auto st = [](auto&& edit) {
    auto s = matching_state();
    edit(s);
    return std::optional<IndexState>(s);
  };
  const IndexSource pub = IndexSourcePublished{"h1"};
  const std::vector<IndexStage> full = {S::Chunk, S::Embed, S::GraphExtract};
  const std::vector<Case> cases = {
      {"unavailable beats manual",
       IndexSourceUnavailable{"文件已删除"},
       std::nullopt,
       IndexReason::ManualReindex,
       true,
       true,
       true,
       {},
       "文件已删除",
       false},
      {"manual beats a changed hash", pub, st([](IndexState& s) { s.indexed_hash = "old"; }),
       IndexReason::ManualReindex, false, true, true, full, "手动重建:全量重跑", true},
      {"no row", pub, std::nullopt, IndexReason::Imported, false, true, true, full, "首次索引",
       false},
      {"no artifacts",
       pub,
       matching_state(),
       IndexReason::Published,
       false,
       false,
       false,
       {S::Chunk, S::Embed},
       "上次索引未留下产物(失败或中断):重建",
       false},
      {"content changed", pub, st([](IndexState& s) { s.indexed_hash = "old"; }),
       IndexReason::Published, false, true, true, full, "内容已变更:重新切块+重嵌", true},
      {"chunk params absent", pub, st([](IndexState& s) { s.chunk_params_hash.reset(); }),
       IndexReason::Published, false, true, true, full, "分块参数变更:重新切块+重嵌", true},
      {"embed model absent", pub, st([](IndexState& s) { s.embed_model.reset(); }),
       IndexReason::Published, false, true, true, full, "嵌入模型变更(? → local:m:768):全量重嵌",
       true},
      {"graph backfill",
       pub,
       st([](IndexState& s) { s.stages_done.clear(); }),
       IndexReason::SettingsChanged,
       false,
       true,
       true,
       {S::GraphExtract},
       "图谱抽取已开启:补跑抽取",
       false},
      {"tokenizer only",
       pub,
       st([](IndexState& s) {
         s.stages_done.clear();
         s.tokenizer_version = 0;
       }),
       IndexReason::BootReconcile,
       false,
       false,
       true,
       {S::Fts},
       "分词器升级:仅重建全文索引",
       false},
  };
  auto check = [](const char* name, const IndexPlan& plan, std::vector<IndexStage> stages,
                  const std::string& rationale, bool force) {
    EXPECT_EQ(plan.stages, stages) << name;
    EXPECT_EQ(plan.rationale, rationale) << name;
    EXPECT_EQ(plan.force, force) << name;
  };
  // A model that appears after indexing without one adds only the vectors.
  check("model appears",
        IndexPlanner::plan(pub, current(), st([](IndexState& s) { s.embed_model = "none"; }),
                           IndexReason::SettingsChanged, false, true, true),
        {S::Embed}, "嵌入模型就绪(none → local:m:768):补建向量", false);
  auto no_model = current();
  no_model.embed_model = "none";
  check("model goes away",
        IndexPlanner::plan(pub, no_model, matching_state(), IndexReason::BootReconcile, false, true,
                           true),
        {}, "指纹一致,索引已是最新", false);
  for (const auto& c : cases) {
    const auto plan =
        IndexPlanner::plan(c.source, current(), c.stored, c.reason, c.force, c.graph, c.artifacts);
    EXPECT_EQ(plan.stages, c.stages) << c.name;
    EXPECT_EQ(plan.rationale, c.rationale) << c.name;
    EXPECT_EQ(plan.force, c.want_force) << c.name;
    EXPECT_EQ(plan.source, c.source) << c.name;
  }
  const auto same = IndexPlanner::plan(pub, current(), matching_state(), IndexReason::Published,
                                       false, true, true);
  const auto skipped = IndexPlan::skipped();
  EXPECT_EQ(same.source, skipped.source);
  EXPECT_EQ(same.rationale, "指纹一致,索引已是最新");
  EXPECT_TRUE(same.stages.empty());
  EXPECT_FALSE(same.runs());
}

TEST(RagIndexState, RecordGetReplaceDelete) {
  test::RagDb db;
  EXPECT_FALSE(IndexStateRepo::get(db.pool, "f").has_value());
  IndexStateRepo::record(db.pool, "f", current(), {});
  auto s = IndexStateRepo::get(db.pool, "f");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->stages_done.empty());
  EXPECT_EQ(db.pool.get()->query_scalar<std::string>(
                "SELECT stages_done FROM kb_index_state WHERE file_id = 'f'"),
            "[]");

  auto fp = current();
  fp.content_hash = "h2";
  IndexStateRepo::record(db.pool, "f", fp, {S::Fts});
  s = IndexStateRepo::get(db.pool, "f");
  EXPECT_EQ(s->indexed_hash, "h2");
  EXPECT_EQ(s->stages_done, std::vector<std::string>{"fts"});
  EXPECT_EQ(s->chunk_params_hash, "c1800o150");
  EXPECT_EQ(chunk_params_hash(1800, 150), "c1800o150");

  // Text that is not an array of strings reads as no stages.
  db.pool.get()->execute("UPDATE kb_index_state SET stages_done = '[1]'");
  EXPECT_TRUE(IndexStateRepo::get(db.pool, "f")->stages_done.empty());

  IndexStateRepo::remove(db.pool, "f");
  IndexStateRepo::remove(db.pool, "f");
  EXPECT_FALSE(IndexStateRepo::get(db.pool, "f").has_value());
}

}  // namespace
}  // namespace nolva::rag::store
