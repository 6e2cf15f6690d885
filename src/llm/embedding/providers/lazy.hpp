#pragma once

// A local embedding provider that is usable at once while its model loads on a thread of
// its own. Its description (`config`) is known from the start; calls that need the model
// wait until the load has ended and then go to the loaded model. The load runs exactly
// once: a failure is final for this provider (a restart loads again), and the model stays
// loaded for as long as the provider or a call holds it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "llm/embedding.hpp"
#include "llm/embedding/providers/local_onnx.hpp"

namespace nolva::llm::embedding::providers::lazy {

inline constexpr std::string_view kLogTarget = "llm::embedding::providers::lazy";

// The loading state: Loading, then Ready or Failed once.
struct Loading {};
struct Ready {
  std::shared_ptr<local_onnx::LocalOnnxEmbedding> model;
};
struct Failed {
  std::string text;  // the load error's display text
};
using LazyState = std::variant<Loading, Ready, Failed>;

class LazyOnnxProvider final : public EmbeddingProvider {
 public:
  using Loader = std::function<EmbedResult<std::shared_ptr<local_onnx::LocalOnnxEmbedding>>(
      local_onnx::LocalOnnxConfig)>;

  // Starts the loader thread "lazy-onnx-<id>" and returns at once. The thread is detached;
  // it ends after its one result. Throws std::runtime_error("spawn lazy-onnx loader thread:
  // ...") when no thread can be started.
  explicit LazyOnnxProvider(local_onnx::LocalOnnxConfig config);
  // The same with another loader (tests and tools).
  LazyOnnxProvider(local_onnx::LocalOnnxConfig config, Loader loader);

  // Waits, without a time limit, for the load to end.
  EmbedResult<std::shared_ptr<local_onnx::LocalOnnxEmbedding>> wait_ready() const;

  // "lazy-onnx-<id>". The operating system keeps only its first 15 bytes as the thread's name.
  const std::string& loader_thread_name() const { return thread_name_; }

  EmbedConfig config() const override { return config_; }
  EmbedResult<EmbedBatch> embed(const std::vector<std::string>& texts) override;
  EmbedResult<std::vector<float>> embed_one(std::string_view text) override;
  // Never waits.
  EmbedResult<void> healthcheck() override;

  // The state cell shared with the loader thread. `open` goes false when the loader has
  // ended, with or without a result.
  struct Cell {
    std::mutex mu;
    std::condition_variable changed;
    LazyState state = Loading{};
    bool open = true;
  };

 private:
  const EmbedConfig config_;
  const std::string thread_name_;
  const std::shared_ptr<Cell> cell_;
};

}  // namespace nolva::llm::embedding::providers::lazy
