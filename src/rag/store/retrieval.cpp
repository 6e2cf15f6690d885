#include "rag/store/retrieval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "log/logging.hpp"
#include "rag/store/fts.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::size_t kMinFetch = 8;

std::size_t fetch_count(std::size_t k) {
  const std::size_t tripled = k > std::numeric_limits<std::size_t>::max() / 3
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 3 * k;
  return std::max(tripled, kMinFetch);
}

}  // namespace

std::vector<std::string> rrf_fuse(const std::vector<std::vector<std::string>>& lists,
                                  std::size_t limit) {
  struct Entry {
    double score = 0;
    std::size_t best = std::numeric_limits<std::size_t>::max();
  };
  std::unordered_map<std::string, Entry> fused;
  for (const auto& list : lists) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      auto& e = fused[list[r]];
      e.score += 1.0 / ((static_cast<double>(r) + 60.0) + 1.0);
      e.best = std::min(e.best, r);
    }
  }
  std::vector<std::pair<const std::string*, Entry>> order;
  order.reserve(fused.size());
  for (const auto& [id, e] : fused) order.emplace_back(&id, e);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    if (a.second.best != b.second.best) return a.second.best < b.second.best;
    return *a.first < *b.first;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(limit, order.size()); ++i) out.push_back(*order[i].first);
  return out;
}

std::vector<VectorSearchResult> filter_by_type(const std::vector<VectorSearchResult>& hits,
                                               std::string_view type) {
  std::vector<VectorSearchResult> out;
  for (const auto& h : hits) {
    if (const auto* o = h.metadata.if_object()) {
      if (const auto* t = o->if_contains("type"); t && t->is_string() && t->get_string() == type) {
        out.push_back(h);
      }
    }
  }
  return out;
}

ChunkRetriever::ChunkRetriever(std::optional<db::DbPool> fts, std::shared_ptr<const KvStorage> kv,
                               std::shared_ptr<const VectorStorage> vectors,
                               std::shared_ptr<const RagEmbedder> embedder)
    : fts_(std::move(fts)),
      kv_(std::move(kv)),
      vectors_(std::move(vectors)),
      embedder_(std::move(embedder)) {
  if (embedder_ && vectors_ && embedder_->dimension() != vectors_->dimension()) {
    throw RagError::invalid_input(fmt::format("embedder dim {} != stored vectors dim {}",
                                              embedder_->dimension(), vectors_->dimension()));
  }
}

std::vector<VectorSearchResult> ChunkRetriever::vector_hits(std::string_view query,
                                                            std::size_t k) const {
  if (!embedder_ || !vectors_) return {};
  const auto q = embedder_->embed_one(query);
  // Chunk vectors share the namespace with entities and relationships; the
  // type filter runs before ranking so that they cannot crowd chunks out.
  MetadataFilter only_chunks;
  only_chunks.type = "chunk";
  return vectors_->query_filtered(q, fetch_count(k), nullptr, &only_chunks);
}

std::vector<VectorSearchResult> ChunkRetriever::fuse_with_fts(
    std::string_view query, const std::vector<VectorSearchResult>& hits, std::size_t k) const {
  auto first_k = [&] {
    return std::vector<VectorSearchResult>(
        hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(k, hits.size())));
  };
  if (!fts_) return first_k();
  std::vector<fts::FtsHit> text_hits;
  try {
    text_hits = fts::search(*fts_, query, static_cast<int64_t>(fetch_count(k)));
  } catch (const RagError& e) {
    logging::get("rag::store")->warn("keyword search failed, vector order kept: {}", e.what());
    return first_k();
  }
  if (text_hits.empty()) return first_k();
  std::vector<std::vector<std::string>> lists(2);
  std::unordered_map<std::string_view, const VectorSearchResult*> by_id;
  for (const auto& h : hits) {
    lists[0].push_back(h.id);
    by_id.emplace(h.id, &h);
  }
  for (const auto& t : text_hits) lists[1].push_back(t.chunk_id);
  std::vector<VectorSearchResult> out;
  for (auto& id : rrf_fuse(lists, k)) {
    if (auto it = by_id.find(id); it != by_id.end()) {
      out.push_back(*it->second);
    } else {
      out.push_back(VectorSearchResult{std::move(id), 0.0f, nullptr});
    }
  }
  return out;
}

std::vector<ContextChunk> ChunkRetriever::hydrate(
    const std::vector<VectorSearchResult>& hits) const {
  std::vector<ContextChunk> out;
  if (hits.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.id);
  const auto records = kv_->get_by_ids(ids);
  std::unordered_map<std::string_view, const boost::json::object*> by_id;
  for (const auto& r : records) {
    const auto* o = r.if_object();
    if (!o) continue;
    if (const auto* id = o->if_contains("id"); id && id->is_string()) {
      by_id.emplace(std::string_view(id->get_string()), o);
    }
  }
  for (const auto& h : hits) {
    auto it = by_id.find(h.id);
    if (it == by_id.end()) continue;
    const auto* content = it->second->if_contains("content");
    if (!content || !content->is_string()) continue;
    ContextChunk c{h.id, std::string(content->get_string()), std::nullopt, h.score};
    if (const auto* fp = it->second->if_contains("file_path"); fp && fp->is_string()) {
      c.file_path = std::string(fp->get_string());
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ContextChunk> ChunkRetriever::retrieve(std::string_view query,
                                                   std::size_t chunk_top_k) const {
  std::vector<VectorSearchResult> hits;
  try {
    hits = vector_hits(query, chunk_top_k);
  } catch (const RagError& e) {
    if (e.kind() != RagError::Kind::Embedding) throw;
    // Without a question vector the keyword ranking still answers.
    logging::get("rag::store")
        ->warn("embedding the query failed, keyword search only: {}", e.what());
  }
  return hydrate(fuse_with_fts(query, hits, chunk_top_k));
}

}  // namespace nolva::rag::store
