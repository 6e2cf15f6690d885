#pragma once

// A deterministic embedder for tests: the character bigrams and trigrams of the
// lower-cased text (punctuation folded to spaces) hashed into a signed bag, scaled
// to unit length. Texts that share n-grams point the same way.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "rag/store/retrieval.hpp"

namespace nolva::rag::store::test {

class FakeEmbedder : public RagEmbedder {
 public:
  explicit FakeEmbedder(std::size_t dim) : dim_(dim) {}
  std::size_t dimension() const override { return dim_; }
  std::string model_id() const override { return "fake:ngrams:" + std::to_string(dim_); }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    return out;
  }

  std::vector<float> vector_of(std::string_view text) const {
    std::vector<UChar32> cps{' '};
    int32_t at = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (at < n) {
      UChar32 c;
      U8_NEXT(text.data(), at, n, c);
      c = (c < 0 || !u_isalnum(c)) ? ' ' : u_tolower(c);
      if (c == ' ' && cps.back() == ' ') continue;
      cps.push_back(c);
    }
    cps.push_back(' ');
    std::vector<float> v(dim_, 0.0f);
    for (std::size_t len = 2; len <= 3; ++len) {
      for (std::size_t i = 0; i + len <= cps.size(); ++i) {
        uint64_t h = 1469598103934665603ull ^ len;
        for (std::size_t k = 0; k < len; ++k) {
          h ^= static_cast<uint64_t>(cps[i + k]);
          h *= 1099511628211ull;
        }
        v[h % dim_] += (h >> 63) ? 1.0f : -1.0f;
      }
    }
    float ss = 0;
    for (float x : v) ss += x * x;
    if (ss > 0) {
      const float inv = 1.0f / std::sqrt(ss);
      for (float& x : v) x *= inv;
    }
    return v;
  }

 private:
  std::size_t dim_;
};

}  // namespace nolva::rag::store::test
