#pragma once

// The embedding interface: every backend that turns texts into fixed-length
// vectors of 32-bit floats implements EmbeddingProvider.
//
// Calls block (a local model runs inference on the calling thread; a remote
// one waits for its answer): callers on the async runtime run them on the
// blocking pool. Providers are shared objects and must allow concurrent calls.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolva::llm {

struct EmbedConfig {
  std::string id;     // the provider's key in the manager
  std::string model;  // the model's name
  uint32_t dimension = 0;
  uint32_t max_tokens = 0;  // longer texts are cut before they reach the model
  uint32_t batch_size = 0;  // texts per inference
  bool normalized = true;   // set by every provider; read by nothing yet
};

struct EmbedBatch {
  std::vector<std::vector<float>> embeddings;  // one per input text, in input order
  std::size_t input_count = 0;
  std::size_t token_count = 0;  // special tokens included, padding excluded
  uint64_t elapsed_ms = 0;
};

class EmbeddingError {
 public:
  enum class Kind : uint8_t {
    ProviderNotFound,
    ProviderAlreadyRegistered,
    ModelLoad,
    TokenizerLoad,
    Tokenization,
    Inference,
    InvalidInput,
    DimensionMismatch,
    EmptyInput,
    Io,
    Internal,
  };

  EmbeddingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static EmbeddingError dimension_mismatch(std::size_t expected, std::size_t produced) {
    EmbeddingError e(Kind::DimensionMismatch, {});
    e.expected_ = expected;
    e.produced_ = produced;
    return e;
  }
  static EmbeddingError empty_input() { return {Kind::EmptyInput, {}}; }

  Kind kind() const { return kind_; }
  // The variant's payload text (empty for DimensionMismatch and EmptyInput).
  const std::string& text() const { return text_; }
  std::size_t expected() const { return expected_; }
  std::size_t produced() const { return produced_; }

  std::string message() const {
    switch (kind_) {
      case Kind::ProviderNotFound:
        return fmt::format("Provider not found: {}", text_);
      case Kind::ProviderAlreadyRegistered:
        return fmt::format("Provider already registered: {}", text_);
      case Kind::ModelLoad:
        return fmt::format("Model load failed: {}", text_);
      case Kind::TokenizerLoad:
        return fmt::format("Tokenizer load failed: {}", text_);
      case Kind::Tokenization:
        return fmt::format("Tokenization failed: {}", text_);
      case Kind::Inference:
        return fmt::format("Inference failed: {}", text_);
      case Kind::InvalidInput:
        return fmt::format("Invalid input: {}", text_);
      case Kind::DimensionMismatch:
        return fmt::format(
            "Dimension mismatch: provider produces {}-d vectors but caller expected {}-d",
            produced_, expected_);
      case Kind::EmptyInput:
        return "Empty input batch";
      case Kind::Io:
        return fmt::format("IO error: {}", text_);
      case Kind::Internal:
        return fmt::format("Internal error: {}", text_);
    }
    return text_;
  }

 private:
  Kind kind_;
  std::string text_;
  std::size_t expected_ = 0;
  std::size_t produced_ = 0;
};

template <class T>
using EmbedResult = std::expected<T, EmbeddingError>;

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  // Available before any model is loaded; never fails.
  virtual EmbedConfig config() const = 0;
  virtual EmbedResult<EmbedBatch> embed(const std::vector<std::string>& texts) = 0;
  // One text through `embed`; the last vector of the batch is the answer.
  virtual EmbedResult<std::vector<float>> embed_one(std::string_view text) {
    auto batch = embed({std::string(text)});
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->embeddings.empty()) {
      return std::unexpected(EmbeddingError(EmbeddingError::Kind::Internal,
                                            "provider returned empty batch for single input"));
    }
    return std::move(batch->embeddings.back());
  }
  // Whether `embed` can work now.
  virtual EmbedResult<void> healthcheck() = 0;
};

// The providers of the process by id, one of them the default. Copies share
// one registry; providers are only ever added. Thread-safe.
class EmbeddingManager {
 public:
  explicit EmbeddingManager(std::string default_id) : state_(std::make_shared<State>()) {
    state_->default_id = std::move(default_id);
  }

  // Refuses a second provider under an id already taken; the first stays.
  EmbedResult<void> register_provider(std::shared_ptr<EmbeddingProvider> provider) {
    std::string id = provider->config().id;
    std::unique_lock lock(state_->mu);
    if (state_->providers.contains(id)) {
      return std::unexpected(
          EmbeddingError(EmbeddingError::Kind::ProviderAlreadyRegistered, std::move(id)));
    }
    state_->providers.emplace(std::move(id), std::move(provider));
    return {};
  }

  // The provider registered under the default id; its readiness is not checked.
  EmbedResult<std::shared_ptr<EmbeddingProvider>> default_provider() const {
    std::shared_lock lock(state_->mu);
    auto it = state_->providers.find(state_->default_id);
    if (it == state_->providers.end()) {
      return std::unexpected(
          EmbeddingError(EmbeddingError::Kind::ProviderNotFound, state_->default_id));
    }
    return it->second;
  }

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::string default_id;
    std::map<std::string, std::shared_ptr<EmbeddingProvider>, std::less<>> providers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nolva::llm
