#pragma once

// A deterministic embedding provider: texts listed in `vectors` get that
// vector, any other text a vector derived from its bytes (of unit length when
// `unit` is set). Fails on demand (`fail`) and counts its calls.

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "llm/embedding.hpp"

namespace nolva::db::testing_support {

class FakeEmbedding : public llm::EmbeddingProvider {
 public:
  explicit FakeEmbedding(std::string id = "fake", std::size_t dim = 4)
      : id_(std::move(id)), dim_(dim) {}

  llm::EmbedConfig config() const override { return {id_, "fake-model", uint32_t(dim_), 512, 32}; }

  llm::EmbedResult<llm::EmbedBatch> embed(const std::vector<std::string>& texts) override {
    ++calls;
    std::lock_guard lock(mu_);
    for (const auto& t : texts) seen.push_back(t);
    if (fail) {
      return std::unexpected(llm::EmbeddingError(llm::EmbeddingError::Kind::Inference, "down"));
    }
    llm::EmbedBatch batch;
    batch.input_count = texts.size();
    for (const auto& t : texts) {
      auto it = vectors.find(t);
      batch.embeddings.push_back(it != vectors.end() ? it->second : derived(t));
    }
    return batch;
  }

  llm::EmbedResult<void> healthcheck() override { return {}; }

  std::vector<float> derived(const std::string& text) const {
    std::vector<float> v(dim_);
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < dim_; ++i) {
      for (unsigned char c : text) h = (h ^ c) * 16777619u;
      h = (h ^ static_cast<uint32_t>(i)) * 16777619u;
      v[i] = static_cast<float>(h % 2001) / 1000.0f - 1.0f;
    }
    if (unit) {
      double sum = 0;
      for (float x : v) sum += double(x) * x;
      if (sum > 0) {
        for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
      }
    }
    return v;
  }

  std::map<std::string, std::vector<float>> vectors;
  std::atomic<bool> fail{false};
  bool unit = false;
  std::atomic<int> calls{0};
  std::vector<std::string> seen;

 private:
  std::string id_;
  std::size_t dim_;
  std::mutex mu_;
};

}  // namespace nolva::db::testing_support
