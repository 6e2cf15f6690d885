#pragma once

// The local sentence-embedding model: a graph run by the loaded runtime (onnx_loader) and
// the model's "tokenizer.json". Texts are embedded unchanged (no query or document prefix).
//
// Calls block the calling thread (callers on the async runtime use the blocking pool).
// Concurrency: any number of `embed` calls may run at once; per model at most
// `inference_permits` chunks are admitted at a time and one of them runs the tokenizer and
// the graph while the others wait for the session lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "llm/embedding.hpp"
#include "llm/embedding/onnx_runtime.hpp"
#include "llm/embedding/tokenizer.hpp"

namespace nolva::llm::embedding::providers::local_onnx {

inline constexpr const char* kModelDirVariable = "RAG_MODEL_DIR";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

struct LocalOnnxConfig {
  // Chunks admitted per model at a time; absent: the processor count. At least 1.
  std::optional<std::uint32_t> inference_permits;
  // The runtime's intra-operator threads; absent: the runtime's default.
  std::optional<std::uint32_t> intra_threads;
  std::string id;
  std::string model;
  std::filesystem::path model_dir;
  std::filesystem::path onnx_file;  // relative to model_dir
  std::uint32_t dimension = 0;
  std::uint32_t max_tokens = 0;  // per text, special tokens included
  std::uint32_t batch_size = 0;  // texts per inference
  std::uint32_t pad_id = 0;

  static LocalOnnxConfig embeddinggemma_300m(std::filesystem::path model_dir);
  EmbedConfig embed_config() const;
};

// The model folder named by RAG_MODEL_DIR, when that is set and not blank.
std::optional<std::filesystem::path> model_dir_from_env();

// One chunk's vectors (one per text) and the number of non-padding tokens.
struct ChunkResult {
  std::vector<std::vector<float>> vectors;
  std::size_t token_count = 0;
};

// Tokenises one chunk, runs the graph and pools its output. Blocking; the caller holds the
// session exclusively.
EmbedResult<ChunkResult> run_inference_blocking(OnnxSession& session, const Tokenizer& tokenizer,
                                                const std::vector<std::string>& texts,
                                                std::uint32_t pad_id,
                                                std::size_t expected_dimension);

class LocalOnnxEmbedding final : public EmbeddingProvider {
 public:
  // Reads the files and builds the session: slow. `runtime` defaults to the process's
  // runtime (onnx_loader::init_onnxruntime must have succeeded).
  static EmbedResult<std::shared_ptr<LocalOnnxEmbedding>> load(
      LocalOnnxConfig config, std::shared_ptr<const OnnxRuntime> runtime = nullptr);

  EmbedConfig config() const override { return config_; }
  EmbedResult<EmbedBatch> embed(const std::vector<std::string>& texts) override;
  // A loaded model is ready: it has no other state.
  EmbedResult<void> healthcheck() override { return {}; }

 private:
  LocalOnnxEmbedding(EmbedConfig config, std::unique_ptr<OnnxSession> session, Tokenizer tokenizer,
                     std::uint32_t permits, std::uint32_t batch_size, std::uint32_t pad_id);

  const EmbedConfig config_;
  std::mutex session_mu_;
  const std::unique_ptr<OnnxSession> session_;  // guarded by session_mu_
  const Tokenizer tokenizer_;
  std::counting_semaphore<> permits_;
  const std::uint32_t batch_size_;
  const std::uint32_t pad_id_;
};

}  // namespace nolva::llm::embedding::providers::local_onnx
