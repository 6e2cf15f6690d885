// Embeddings of memories: background computation, storage, the catch-up
// listings and the vector pre-filter.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "log/logging.hpp"
#include "db/memories.hpp"
#include "db/row_read.hpp"
#include "db/text_cut.hpp"

namespace nolva::db::memories {

namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// With `written_at`, only while the memory's text is still the one the vector
// was computed from (its updated_at unchanged).
void store_embedding(const DbPool& pool, std::string_view memory_id,
                     const std::vector<float>& vector, std::string_view provider_id,
                     const std::optional<std::string>& written_at) {
  const auto blob = vec_to_blob(vector);
  pool.get()->execute(
      "UPDATE memories SET embedding = ?1, embedding_dim = ?2, embedding_provider_id = ?3, "
      "embedding_status = 'ok' WHERE id = ?4 AND (?5 IS NULL OR updated_at = ?5)",
      Blob{blob}, static_cast<int64_t>(vector.size()), provider_id, memory_id, written_at);
}

// Best first; a NaN score compares equal to every score.
void sort_by_score(std::vector<ScoredId>& scored) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredId& a, const ScoredId& b) { return a.second > b.second; });
}

}  // namespace

std::string embed_text_for(std::string_view name, std::string_view description,
                           std::string_view body) {
  return first_chars(fmt::format("{}\n\n{}\n\n{}", name, description, body), kEmbedTextMaxChars);
}

std::vector<unsigned char> vec_to_blob(const std::vector<float>& v) {
  std::vector<unsigned char> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> blob_to_vec_f32(const std::vector<unsigned char>& bytes) {
  if (bytes.size() % 4 != 0) {
    throw DbError(fmt::format("vector blob length {} not multiple of 4", bytes.size()));
  }
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(bytes[i * 4 + b]) << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

float cosine_similarity(const std::vector<float>& q, const std::vector<float>& v) {
  const std::size_t n = std::min(q.size(), v.size());
  float dot = 0, a = 0, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += q[i] * v[i];
    a += q[i] * q[i];
    b += v[i] * v[i];
  }
  if (n == 0 || a == 0 || b == 0) return 0;
  return dot / (std::sqrt(a) * std::sqrt(b));
}

void persist_embedding_raw(const DbPool& pool, std::string_view memory_id,
                           const std::vector<float>& vector, std::string_view provider_id) {
  store_embedding(pool, memory_id, vector, provider_id, std::nullopt);
}

void MemoryStore::schedule_embedding(std::string id, std::string text,
                                     std::optional<std::string> written_at) {
  auto provider = embedding_provider();
  auto run = background();
  if (!provider || !run) return;
  // The task owns copies of everything it touches: it may outlive the caller.
  run([pool = pool_, provider = std::move(provider), id = std::move(id), text = std::move(text),
       written_at = std::move(written_at)] {
    auto log = logging::get("db::memories");
    auto vec = provider->embed_one(text);
    if (!vec) {
      log->warn("memory embedding compute failed; catchup will retry memory_id={} error={}", id,
                vec.error().message());
      return;
    }
    try {
      store_embedding(pool, id, *vec, provider->config().id, written_at);
    } catch (const std::exception& e) {
      log->warn("memory embedding persist failed; catchup will retry memory_id={} error={}", id,
                e.what());
    }
  });
}

std::vector<PendingEmbedding> MemoryStore::list_pending_embedding_ids(std::string_view identity_id,
                                                                      int64_t limit) {
  auto conn = pool_.get();
  return rows::query_all(
      *conn,
      "SELECT id, name, description, content FROM memories WHERE identity_id = ?1 AND "
      "embedding_status IN ('pending','stale') ORDER BY updated_at DESC LIMIT ?2",
      [](const Statement& st) {
        return PendingEmbedding{rows::text(st, 0), rows::text(st, 1), rows::text(st, 2),
                                rows::text(st, 3)};
      },
      identity_id, limit);
}

std::vector<std::string> MemoryStore::identities_with_pending_embeddings() {
  auto conn = pool_.get();
  return rows::query_all(*conn,
                         "SELECT DISTINCT identity_id FROM memories "
                         "WHERE embedding_status IN ('pending','stale')",
                         [](const Statement& st) { return rows::text(st, 0); });
}

int64_t MemoryStore::mark_stale_on_provider_change(std::string_view provider_id) {
  return pool_.get()->execute(
      "UPDATE memories SET embedding_status = 'stale' WHERE embedding_status = 'ok' "
      "AND (embedding_provider_id IS NULL OR embedding_provider_id != ?1)",
      provider_id);
}

MemoryStore::Candidates MemoryStore::score_candidates(
    std::string_view identity_id, const std::vector<std::vector<float>>& queries) {
  const std::size_t dim = queries.front().size();
  Candidates out;
  out.scores.resize(queries.size());
  auto conn = pool_.get();
  auto st = conn->prepare(
      "SELECT id, embedding, embedding_dim FROM memories WHERE identity_id = ?1 AND "
      "embedding IS NOT NULL AND embedding_status = 'ok'");
  st.bind_all(identity_id);
  std::vector<float> v;
  while (st.step()) {
    const auto stored_dim = st.column_opt_int64(2);
    if (stored_dim && *stored_dim != static_cast<int64_t>(dim)) continue;
    try {
      v = blob_to_vec_f32(st.column_blob(1));
    } catch (const DbError&) {
      continue;  // a damaged vector only hides its memory
    }
    if (v.size() != dim) continue;
    out.ids.push_back(rows::text(st, 0));
    for (std::size_t q = 0; q < queries.size(); ++q) {
      out.scores[q].push_back(cosine_similarity(queries[q], v));
    }
  }
  return out;
}

namespace {

// The candidates ranked for one query, best first.
std::vector<ScoredId> ranked(const std::vector<std::string>& ids, const std::vector<float>& scores,
                             std::size_t top_k) {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Best first, stable; a NaN score compares equal to every score.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  if (order.size() > top_k) order.resize(top_k);
  std::vector<ScoredId> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.emplace_back(ids[i], scores[i]);
  return out;
}

}  // namespace

std::vector<ScoredId> MemoryStore::vector_prefilter(std::string_view identity_id,
                                                    std::string_view query, std::size_t top_k) {
  auto provider = embedding_provider();
  if (!provider) return {};
  auto q = provider->embed_one(query);
  if (!q) {
    logging::get("db::memories")
        ->warn("vector_prefilter: embed query failed error={}", q.error().message());
    return {};
  }
  const auto candidates = score_candidates(identity_id, {std::move(*q)});
  return ranked(candidates.ids, candidates.scores.front(), top_k);
}

std::vector<ScoredId> MemoryStore::vector_prefilter_batch(std::string_view identity_id,
                                                          const std::vector<std::string>& queries,
                                                          std::size_t top_k) {
  auto provider = queries.empty() ? nullptr : embedding_provider();
  if (!provider) return {};
  auto batch = provider->embed(queries);
  if (!batch) {
    logging::get("db::memories")
        ->warn("vector_prefilter_batch: embed call failed error={} query_count={}",
               batch.error().message(), queries.size());
    return {};
  }
  auto& vectors = batch->embeddings;
  if (vectors.empty()) return {};
  const std::size_t dim = vectors.front().size();
  std::erase_if(vectors, [&](const std::vector<float>& v) { return v.size() != dim; });
  const auto candidates = score_candidates(identity_id, vectors);
  if (candidates.ids.empty()) return {};
  std::unordered_map<std::string, float> best;
  for (const auto& scores : candidates.scores) {
    for (auto& [id, score] : ranked(candidates.ids, scores, top_k)) {
      auto [it, fresh] = best.try_emplace(std::move(id), std::numeric_limits<float>::lowest());
      if (score > it->second) it->second = score;
    }
  }
  std::vector<ScoredId> out(best.begin(), best.end());
  sort_by_score(out);
  return out;
}

}  // namespace nolva::db::memories
