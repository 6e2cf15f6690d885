#include "llm/embedding/pooling.hpp"

#include <cmath>

namespace nolva::llm::embedding {

void l2_normalize(std::vector<float>& v) {
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

std::vector<std::vector<float>> normalize_rows(std::span<const float> data, std::size_t rows,
                                               std::size_t dim) {
  std::vector<std::vector<float>> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    auto row = data.subspan(r * dim, dim);
    out.emplace_back(row.begin(), row.end());
    l2_normalize(out.back());
  }
  return out;
}

std::vector<std::vector<float>> masked_mean_pool(std::span<const float> data, std::size_t batch,
                                                 std::size_t seq, std::size_t dim,
                                                 std::span<const std::int64_t> mask) {
  std::vector<std::vector<float>> out;
  out.reserve(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<float> sum(dim, 0.0f);
    std::size_t kept = 0;
    for (std::size_t t = 0; t < seq; ++t) {
      if (mask[b * seq + t] == 0) continue;
      ++kept;
      const float* token = data.data() + (b * seq + t) * dim;
      for (std::size_t d = 0; d < dim; ++d) sum[d] += token[d];
    }
    if (kept > 0) {
      for (float& x : sum) x /= static_cast<float>(kept);
    }
    l2_normalize(sum);
    out.push_back(std::move(sum));
  }
  return out;
}

}  // namespace nolva::llm::embedding
