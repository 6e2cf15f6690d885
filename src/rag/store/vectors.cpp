#include "rag/store/vectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "rag/store/sql_steps.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {

static_assert(std::endian::native == std::endian::little, "vector BLOBs are little-endian floats");

struct VectorStorage::Matrix {
  std::size_t dim = 0;
  std::vector<float> data;  // rows × dim, row-major
  std::vector<float> sumsq;
  std::vector<std::string> ids;
  std::vector<std::string> metadata;  // compact JSON text
  std::vector<std::string> types;     // metadata member "type", or empty
  std::unordered_map<std::string, std::size_t> row_of;

  std::size_t rows() const { return ids.size(); }
  const float* row(std::size_t i) const { return data.data() + i * dim; }

  void put(const std::string& id, std::span<const float> v, std::string meta, std::string type);
  void erase(const std::string& id);
};

namespace {

// Below this many floats a scan is quicker on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{4} << 20;
constexpr std::size_t kMaxScanThreads = 8;

// Eight running sums let the compiler vectorise the loop; the result differs
// from a strictly sequential sum only in the last bits.
float dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  }
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

float cosine(float dotp, float q_ss, float r_ss) {
  if (q_ss == 0.0f || r_ss == 0.0f) return 0.0f;
  return dotp / (std::sqrt(r_ss) * std::sqrt(q_ss));
}

std::string type_of(const boost::json::value& meta) {
  if (const auto* o = meta.if_object()) {
    if (const auto* t = o->if_contains("type"); t && t->is_string()) return std::string(t->get_string());
  }
  return {};
}

boost::json::value parse_or_null(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

std::vector<unsigned char> vec_to_blob(std::span<const float> v) {
  std::vector<unsigned char> out(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

std::vector<float> blob_to_vec(std::span<const unsigned char> bytes) {
  if (bytes.size() % 4 != 0) {
    throw RagError::storage(fmt::format("vector blob length {} not multiple of 4", bytes.size()));
  }
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

void VectorStorage::Matrix::put(const std::string& id, std::span<const float> v, std::string meta,
                                std::string type) {
  auto it = row_of.find(id);
  std::size_t r;
  if (it == row_of.end()) {
    r = rows();
    ids.push_back(id);
    metadata.emplace_back();
    types.emplace_back();
    sumsq.push_back(0);
    data.resize(data.size() + dim);
    row_of.emplace(id, r);
  } else {
    r = it->second;
  }
  std::copy(v.begin(), v.end(), data.begin() + static_cast<std::ptrdiff_t>(r * dim));
  sumsq[r] = dot(v.data(), v.data(), dim);
  metadata[r] = std::move(meta);
  types[r] = std::move(type);
}

// Moves the last row into the freed slot, so the matrix stays contiguous.
void VectorStorage::Matrix::erase(const std::string& id) {
  auto it = row_of.find(id);
  if (it == row_of.end()) return;
  const std::size_t r = it->second;
  const std::size_t last = rows() - 1;
  row_of.erase(it);
  if (r != last) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(last * dim), dim,
                data.begin() + static_cast<std::ptrdiff_t>(r * dim));
    sumsq[r] = sumsq[last];
    ids[r] = std::move(ids[last]);
    metadata[r] = std::move(metadata[last]);
    types[r] = std::move(types[last]);
    row_of[ids[r]] = r;
  }
  data.resize(last * dim);
  sumsq.pop_back();
  ids.pop_back();
  metadata.pop_back();
  types.pop_back();
}

VectorStorage::VectorStorage(db::DbPool pool, std::string ns, std::size_t dimension)
    : pool_(std::move(pool)), ns_(std::move(ns)), dimension_(dimension) {}

VectorStorage::~VectorStorage() = default;

void VectorStorage::reload() {
  std::unique_lock lock(mu_);
  matrix_.reset();
}

std::pair<std::shared_lock<std::shared_mutex>, const VectorStorage::Matrix*> VectorStorage::matrix()
    const {
  // A reload() may drop the matrix between loading it and taking the shared
  // lock again; the loop loads it once more then.
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (matrix_) return {std::move(lock), matrix_.get()};
    }
    std::unique_lock lock(mu_);
    if (matrix_) continue;
    auto m = std::make_unique<Matrix>();
    m->dim = dimension_;
    with_rag_errors([&] {
      auto conn = pool_.get();
      auto st = conn->prepare("SELECT id, vector, metadata FROM rag_vectors WHERE namespace = ?1");
      st.bind(1, ns_);
      while (st.step()) {
        const auto bytes = st.column_blob(1);
        auto v = blob_to_vec(bytes);
        // Rows of another dimension (an earlier embedding model) wait for a
        // re-embed; they are never ranked against this storage's queries.
        if (v.size() != dimension_) continue;
        auto meta = st.column_text(2);
        auto type = type_of(parse_or_null(meta));
        m->put(st.column_text(0), v, std::move(meta), std::move(type));
      }
    });
    matrix_ = std::move(m);
  }
}

std::vector<VectorSearchResult> VectorStorage::rank(std::span<const float> q, std::size_t top_k,
                                                    const std::vector<std::string>* ids,
                                                    const std::string* type) const {
  if (q.size() != dimension_) {
    throw RagError::invalid_input(
        fmt::format("query dim {} != storage dim {}", q.size(), dimension_));
  }
  auto [lock, m] = matrix();
  // Candidate rows, filtered before ranking.
  std::vector<std::size_t> rows;
  if (ids != nullptr && !ids->empty()) {
    std::unordered_set<std::size_t> seen;
    for (const auto& id : *ids) {
      auto it = m->row_of.find(id);
      if (it != m->row_of.end() && seen.insert(it->second).second) rows.push_back(it->second);
    }
    std::sort(rows.begin(), rows.end());
  } else {
    rows.resize(m->rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  }
  if (type != nullptr) {
    std::erase_if(rows, [&](std::size_t r) { return m->types[r] != *type; });
  }
  const float q_ss = dot(q.data(), q.data(), q.size());
  std::vector<std::pair<float, std::size_t>> scored(rows.size());
  auto score = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t r = rows[i];
      scored[i] = {cosine(dot(q.data(), m->row(r), m->dim), q_ss, m->sumsq[r]), r};
    }
  };
  // One thread cannot draw the memory bandwidth a large matrix needs; the scan
  // is cut into slices over a few threads (each writes its own slice only).
  const std::size_t n = rows.size();
  const std::size_t threads =
      n * m->dim < kParallelFloats
          ? 1
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxScanThreads);
  if (threads == 1) {
    score(0, n);
  } else {
    const std::size_t step = (n + threads - 1) / threads;
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(score, std::min(n, t * step), std::min(n, (t + 1) * step));
    }
    score(0, std::min(n, step));
  }
  // Descending score, NaN last, then load order: a strict weak order even with NaN.
  auto better = [](const std::pair<float, std::size_t>& a, const std::pair<float, std::size_t>& b) {
    const bool an = std::isnan(a.first);
    const bool bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  const std::size_t keep = std::min(top_k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                    scored.end(), better);
  std::vector<VectorSearchResult> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto r = scored[i].second;
    out.push_back(VectorSearchResult{m->ids[r], scored[i].first, parse_or_null(m->metadata[r])});
  }
  return out;
}

std::vector<VectorSearchResult> VectorStorage::query(std::span<const float> q, std::size_t top_k,
                                                     const std::vector<std::string>* ids) const {
  return rank(q, top_k, ids, nullptr);
}

std::vector<VectorSearchResult> VectorStorage::query_filtered(std::span<const float> q,
                                                              std::size_t top_k,
                                                              const std::vector<std::string>* ids,
                                                              const MetadataFilter* filter) const {
  const std::string* type = (filter && filter->type) ? &*filter->type : nullptr;
  if (filter == nullptr || !filter->allowed_ids) return rank(q, top_k, ids, type);
  std::vector<std::string> effective;
  if (ids != nullptr) {
    std::unordered_set<std::string> allowed(filter->allowed_ids->begin(),
                                            filter->allowed_ids->end());
    for (const auto& id : *ids) {
      if (allowed.contains(id)) effective.push_back(id);
    }
  } else {
    effective = *filter->allowed_ids;
  }
  if (effective.empty()) {
    if (q.size() != dimension_) {
      throw RagError::invalid_input(
          fmt::format("query dim {} != storage dim {}", q.size(), dimension_));
    }
    return {};
  }
  return rank(q, top_k, &effective, type);
}

void VectorStorage::upsert(const std::vector<VectorRecord>& records) {
  for (const auto& r : records) {
    if (r.vector.size() != dimension_) {
      throw RagError::invalid_input(
          fmt::format("vector for {} has dim {} != {}", r.id, r.vector.size(), dimension_));
    }
  }
  if (records.empty()) return;
  const int64_t now = util::now_ms();
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& r : records) texts.push_back(util::json::dump(r.metadata));
  std::lock_guard write(write_mu_);
  with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        "INSERT INTO rag_vectors (namespace, id, dimension, vector, metadata, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "ON CONFLICT(namespace, id) DO UPDATE SET\n"
        "dimension = excluded.dimension,\n"
        "vector = excluded.vector,\n"
        "metadata = excluded.metadata");
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto blob = vec_to_blob(records[i].vector);
      st.bind_all(ns_, records[i].id, static_cast<int64_t>(dimension_), db::Blob{blob}, texts[i],
                  now);
      st.run();
      st.reset();
    }
    tx.commit();
  });
  std::unique_lock lock(mu_);
  if (!matrix_) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    matrix_->put(records[i].id, records[i].vector, texts[i], type_of(records[i].metadata));
  }
}

void VectorStorage::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard write(write_mu_);
  with_rag_errors([&] {
    delete_each(pool_, "DELETE FROM rag_vectors WHERE namespace = ?1 AND id = ?2", ns_, ids);
  });
  std::unique_lock lock(mu_);
  if (!matrix_) return;
  for (const auto& id : ids) matrix_->erase(id);
}

void VectorStorage::delete_entity(const std::string& entity_name) {
  std::lock_guard write(write_mu_);
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->execute(
        "DELETE FROM rag_vectors\n"
        "WHERE namespace = ?1 AND json_extract(metadata, '$.entity_name') = ?2",
        ns_, entity_name);
  });
  reload();
}

void VectorStorage::delete_entity_relations(const std::string& entity_name) {
  std::lock_guard write(write_mu_);
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->execute(
        "DELETE FROM rag_vectors\n"
        "WHERE namespace = ?1\n"
        "AND (json_extract(metadata, '$.src') = ?2\n"
        "OR json_extract(metadata, '$.dst') = ?2)",
        ns_, entity_name);
  });
  reload();
}

std::optional<std::vector<float>> VectorStorage::get_by_id(const std::string& id) const {
  return with_rag_errors([&]() -> std::optional<std::vector<float>> {
    auto conn = pool_.get();
    auto st = conn->prepare("SELECT vector FROM rag_vectors WHERE namespace = ?1 AND id = ?2 LIMIT 1");
    st.bind_all(ns_, id);
    if (!st.step()) return std::nullopt;
    return blob_to_vec(st.column_blob(0));
  });
}

std::vector<std::pair<std::string, std::vector<float>>> VectorStorage::get_by_ids(
    const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  if (ids.empty()) return out;
  with_rag_errors([&] {
    auto conn = pool_.get();
    select_in(*conn, "SELECT id, vector FROM rag_vectors WHERE namespace = ? AND id IN ", ns_,
              std::span<const std::string>(ids), [&](db::Statement& st) {
                out.emplace_back(st.column_text(0), blob_to_vec(st.column_blob(1)));
              });
  });
  return out;
}

std::size_t VectorStorage::count() const {
  return with_rag_errors(
      [&] { return count_in(pool_, "SELECT COUNT(*) FROM rag_vectors WHERE namespace = ?1", ns_); });
}

void VectorStorage::clear() {
  std::lock_guard write(write_mu_);
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->execute("DELETE FROM rag_vectors WHERE namespace = ?1", ns_);
  });
  std::unique_lock lock(mu_);
  matrix_ = std::make_unique<Matrix>();
  matrix_->dim = dimension_;
}

}  // namespace nolva::rag::store
