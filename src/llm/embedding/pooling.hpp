#pragma once

// The two post-processing steps of a sentence-embedding graph's output. Every vector they
// return has unit Euclidean length, except an all-zero vector, which stays zero.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nolva::llm::embedding {

// Divides by the Euclidean norm when it is above 0. The sum of squares is accumulated in
// single precision from negative zero, so an all-zero vector is left untouched.
void l2_normalize(std::vector<float>& v);

// [rows, dim] → one normalised copy per row.
std::vector<std::vector<float>> normalize_rows(std::span<const float> data, std::size_t rows,
                                               std::size_t dim);

// [batch, seq, dim] hidden states and a [batch, seq] mask → per row, the mean of the token
// vectors whose mask is not 0 (the zero vector when there are none), normalised.
std::vector<std::vector<float>> masked_mean_pool(std::span<const float> data, std::size_t batch,
                                                 std::size_t seq, std::size_t dim,
                                                 std::span<const std::int64_t> mask);

}  // namespace nolva::llm::embedding
