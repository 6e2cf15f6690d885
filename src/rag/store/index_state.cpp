#include "rag/store/index_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "rag/store/adapters.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::array<std::string_view, 6> kStageNames = {"chunk",     "fts",           "embed",
                                                         "doc_embed", "graph_extract", "ref_links"};
constexpr std::array<std::string_view, 6> kReasonNames = {"imported",       "published",
                                                          "manual_reindex", "sink_delivered",
                                                          "boot_reconcile", "settings_changed"};

std::vector<IndexStage> full_stages(bool graph_enabled) {
  std::vector<IndexStage> s{IndexStage::Chunk, IndexStage::Embed};
  if (graph_enabled) s.push_back(IndexStage::GraphExtract);
  return s;
}

std::vector<std::string> parse_stage_list(const std::optional<std::string>& text) {
  if (!text) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

std::string_view stage_name(IndexStage s) { return kStageNames[static_cast<std::size_t>(s)]; }
std::string_view reason_name(IndexReason r) { return kReasonNames[static_cast<std::size_t>(r)]; }

std::string chunk_params_hash(std::size_t size, std::size_t overlap) {
  return fmt::format("c{}o{}", size, overlap);
}

IndexPlan IndexPlan::skipped() {
  constexpr std::string_view kUpToDate = "指纹一致,索引已是最新";
  return {IndexSourceUnavailable{std::string(kUpToDate)}, {}, std::string(kUpToDate), false};
}

IndexPlan IndexPlanner::plan(IndexSource source, const IndexFingerprint& current,
                             const std::optional<IndexState>& stored, IndexReason reason,
                             bool force, bool graph_enabled, bool has_artifacts) {
  auto make = [&](std::vector<IndexStage> stages, std::string rationale, bool f) {
    return IndexPlan{std::move(source), std::move(stages), std::move(rationale), f};
  };
  if (const auto* un = std::get_if<IndexSourceUnavailable>(&source)) {
    std::string why = un->reason;
    return make({}, std::move(why), false);
  }
  const auto full = full_stages(graph_enabled);
  if (force || reason == IndexReason::ManualReindex) return make(full, "手动重建:全量重跑", true);
  if (!stored) return make(full, "首次索引", false);
  if (!has_artifacts) return make(full, "上次索引未留下产物(失败或中断):重建", false);
  if (stored->indexed_hash != current.content_hash) {
    return make(full, "内容已变更:重新切块+重嵌", true);
  }
  if (stored->chunk_params_hash != current.chunk_params_hash) {
    return make(full, "分块参数变更:重新切块+重嵌", true);
  }
  // Files indexed while no embedding model was configured have chunks and
  // full-text rows but no vectors: a model that appears adds only the vectors.
  // A model that goes away leaves the stored vectors as they are.
  if (current.embed_model == kNoEmbedderModel) {
    // nothing to embed with; the stored vectors stay valid for their model
  } else if (stored->embed_model == kNoEmbedderModel) {
    return make(
        {IndexStage::Embed},
        fmt::format("嵌入模型就绪({} → {}):补建向量", kNoEmbedderModel, current.embed_model),
        false);
  } else if (stored->embed_model != current.embed_model) {
    return make(full,
                fmt::format("嵌入模型变更({} → {}):全量重嵌", stored->embed_model.value_or("?"),
                            current.embed_model),
                true);
  }
  if (graph_enabled &&
      std::ranges::find(stored->stages_done, "graph_extract") == stored->stages_done.end()) {
    return make({IndexStage::GraphExtract}, "图谱抽取已开启:补跑抽取", false);
  }
  if (stored->tokenizer_version != current.tokenizer_version) {
    return make({IndexStage::Fts}, "分词器升级:仅重建全文索引", false);
  }
  return IndexPlan::skipped();
}

std::optional<IndexState> IndexStateRepo::get(const db::DbPool& pool, const std::string& file_id) {
  try {
    auto conn = pool.get();
    auto st = conn->prepare(
        "SELECT file_id, indexed_hash, embed_model, tokenizer_version,\n"
        "chunk_params_hash, stages_done, indexed_at\n"
        "FROM kb_index_state WHERE file_id = ?1");
    st.bind_all(file_id);
    if (!st.step()) return std::nullopt;
    return IndexState{st.column_text(0),     st.column_text(1),
                      st.column_opt_text(2), st.column_int64(3),
                      st.column_opt_text(4), parse_stage_list(st.column_opt_text(5)),
                      st.column_int64(6)};
  } catch (const std::exception&) {
    // A lost or unreadable row plans like a never-indexed file: one full rebuild.
    return std::nullopt;
  }
}

void IndexStateRepo::record(const db::DbPool& pool, const std::string& file_id,
                            const IndexFingerprint& fp, const std::vector<IndexStage>& stages) {
  boost::json::array names;
  for (auto s : stages) names.emplace_back(stage_name(s));
  const auto stages_json = util::json::dump(names);
  const int64_t now = util::now_ms();
  with_rag_errors([&] {
    auto conn = pool.get();
    conn->execute(
        "INSERT INTO kb_index_state\n"
        "(file_id, indexed_hash, embed_model, tokenizer_version,\n"
        "chunk_params_hash, stages_done, indexed_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(file_id) DO UPDATE SET\n"
        "indexed_hash = excluded.indexed_hash,\n"
        "embed_model = excluded.embed_model,\n"
        "tokenizer_version = excluded.tokenizer_version,\n"
        "chunk_params_hash = excluded.chunk_params_hash,\n"
        "stages_done = excluded.stages_done,\n"
        "indexed_at = excluded.indexed_at",
        file_id, fp.content_hash, fp.embed_model, fp.tokenizer_version, fp.chunk_params_hash,
        stages_json, now);
  });
}

void IndexStateRepo::remove(const db::DbPool& pool, const std::string& file_id) {
  with_rag_errors([&] {
    auto conn = pool.get();
    db::Transaction tx(*conn);
    conn->execute("DELETE FROM kb_index_state WHERE file_id = ?1", file_id);
    tx.commit();
  });
}

}  // namespace nolva::rag::store
