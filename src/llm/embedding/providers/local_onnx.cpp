#include "llm/embedding/providers/local_onnx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "llm/embedding/onnx_loader.hpp"
#include "llm/embedding/pooling.hpp"
#include "util/text.hpp"

namespace nolva::llm::embedding::providers::local_onnx {

namespace fs = std::filesystem;

namespace {

EmbeddingError error(EmbeddingError::Kind kind, std::string text) {
  return EmbeddingError(kind, std::move(text));
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec && fs::exists(p, ec);
}

// Holds one admission permit for the scope.
class Permit {
 public:
  explicit Permit(std::counting_semaphore<>& s) : s_(s) { s_.acquire(); }
  ~Permit() { s_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::counting_semaphore<>& s_;
};

}  // namespace

LocalOnnxConfig LocalOnnxConfig::embeddinggemma_300m(fs::path model_dir) {
  LocalOnnxConfig c;
  c.inference_permits = 2;
  c.intra_threads = 2;
  c.id = "local_gemma";
  c.model = "embeddinggemma-300m";
  c.model_dir = std::move(model_dir);
  c.onnx_file = fs::path("onnx") / "model_quantized.onnx";
  c.dimension = 768;
  c.max_tokens = 2048;
  c.batch_size = 32;
  c.pad_id = 0;
  return c;
}

EmbedConfig LocalOnnxConfig::embed_config() const {
  return EmbedConfig{id, model, dimension, max_tokens, batch_size, true};
}

std::optional<fs::path> model_dir_from_env() {
  const char* v = std::getenv(kModelDirVariable);
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  if (util::trim(s).empty()) return std::nullopt;
  return fs::path(s);
}

EmbedResult<ChunkResult> run_inference_blocking(OnnxSession& session, const Tokenizer& tokenizer,
                                                const std::vector<std::string>& texts,
                                                std::uint32_t pad_id,
                                                std::size_t expected_dimension) {
  using Kind = EmbeddingError::Kind;
  auto encodings = tokenizer.encode_batch(texts, true);
  if (!encodings) {
    return std::unexpected(
        error(Kind::Tokenization, fmt::format("encode batch: {}", encodings.error())));
  }
  const std::size_t batch = encodings->size();
  std::size_t length = 0;
  for (const auto& e : *encodings) length = std::max(length, e.ids.size());
  if (batch == 0 || length == 0)
    return std::unexpected(error(Kind::Tokenization, "zero-length batch"));

  std::vector<std::int64_t> ids(batch * length, pad_id);
  std::vector<std::int64_t> mask(batch * length, 0);
  ChunkResult out;
  for (std::size_t i = 0; i < batch; ++i) {
    const auto& e = (*encodings)[i];
    for (std::size_t j = 0; j < e.ids.size(); ++j) {
      ids[i * length + j] = e.ids[j];
      mask[i * length + j] = e.attention_mask[j];
      if (e.attention_mask[j] == 1) ++out.token_count;
    }
  }
  auto output = session.run_embedding(ids, mask, static_cast<std::int64_t>(batch),
                                      static_cast<std::int64_t>(length));
  if (!output) return std::unexpected(std::move(output.error()));
  const auto& shape = output->shape;
  auto extent = [&](std::size_t i) {
    return static_cast<std::size_t>(std::max<std::int64_t>(shape[i], 0));
  };
  if (shape.size() == 2) {
    const std::size_t dim = extent(1);
    if (dim != expected_dimension) {
      return std::unexpected(EmbeddingError::dimension_mismatch(expected_dimension, dim));
    }
    out.vectors = normalize_rows(output->data, extent(0), dim);
  } else if (shape.size() == 3) {
    const std::size_t dim = extent(2);
    if (dim != expected_dimension) {
      return std::unexpected(EmbeddingError::dimension_mismatch(expected_dimension, dim));
    }
    if (extent(0) != batch || extent(1) != length) {
      return std::unexpected(error(
          Kind::Inference, fmt::format("hidden states of shape [{}, {}, {}] for a [{}, {}] batch",
                                       extent(0), extent(1), dim, batch, length)));
    }
    out.vectors = masked_mean_pool(output->data, batch, length, dim, mask);
  } else {
    return std::unexpected(error(
        Kind::Inference, fmt::format("unexpected output rank {}; want 2 or 3", shape.size())));
  }
  if (out.vectors.size() != batch) {
    return std::unexpected(
        error(Kind::Inference, fmt::format("{} vectors for {} texts", out.vectors.size(), batch)));
  }
  return out;
}

EmbedResult<std::shared_ptr<LocalOnnxEmbedding>> LocalOnnxEmbedding::load(
    LocalOnnxConfig config, std::shared_ptr<const OnnxRuntime> runtime) {
  using Kind = EmbeddingError::Kind;
  const fs::path model_path = config.model_dir / config.onnx_file;
  const fs::path tokenizer_path = config.model_dir / kTokenizerFile;
  for (const fs::path& p : {model_path, tokenizer_path}) {
    if (!file_exists(p)) {
      return std::unexpected(
          error(Kind::ModelLoad, fmt::format("required file not found: {}", quoted(p))));
    }
  }
  if (!runtime) runtime = onnx_loader::loaded_runtime();
  if (!runtime) return std::unexpected(error(Kind::ModelLoad, "ONNX Runtime is not initialised"));
  auto session = OnnxSession::create(
      std::move(runtime), model_path,
      SessionSettings{.inter_threads = 1, .intra_threads = config.intra_threads});
  if (!session) return std::unexpected(error(Kind::ModelLoad, std::move(session.error())));

  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) {
    return std::unexpected(
        error(Kind::TokenizerLoad,
              fmt::format("read tokenizer {}: {}", quoted(tokenizer_path), tokenizer.error())));
  }
  if (auto t = tokenizer->set_truncation(config.max_tokens); !t) {
    return std::unexpected(
        error(Kind::TokenizerLoad, fmt::format("set truncation: {}", t.error())));
  }
  tokenizer->set_padding(PaddingParams{"<pad>", config.pad_id, 0});

  const std::uint32_t permits = std::max<std::uint32_t>(
      config.inference_permits.value_or(std::max(1u, std::thread::hardware_concurrency())), 1);
  return std::shared_ptr<LocalOnnxEmbedding>(
      new LocalOnnxEmbedding(config.embed_config(), std::move(*session), std::move(*tokenizer),
                             permits, config.batch_size, config.pad_id));
}

LocalOnnxEmbedding::LocalOnnxEmbedding(EmbedConfig config, std::unique_ptr<OnnxSession> session,
                                       Tokenizer tokenizer, std::uint32_t permits,
                                       std::uint32_t batch_size, std::uint32_t pad_id)
    : config_(std::move(config)),
      session_(std::move(session)),
      tokenizer_(std::move(tokenizer)),
      permits_(static_cast<std::ptrdiff_t>(permits)),
      batch_size_(std::max<std::uint32_t>(batch_size, 1)),
      pad_id_(pad_id) {}

EmbedResult<EmbedBatch> LocalOnnxEmbedding::embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::unexpected(EmbeddingError::empty_input());
  const auto start = std::chrono::steady_clock::now();
  EmbedBatch batch;
  batch.embeddings.reserve(texts.size());
  for (std::size_t first = 0; first < texts.size(); first += batch_size_) {
    const std::size_t last = std::min(texts.size(), first + batch_size_);
    const std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                         texts.begin() + static_cast<std::ptrdiff_t>(last));
    EmbedResult<ChunkResult> result =
        std::unexpected(EmbeddingError(EmbeddingError::Kind::Internal, {}));
    {
      Permit permit(permits_);
      std::lock_guard lock(session_mu_);
      try {
        result = run_inference_blocking(*session_, tokenizer_, chunk, pad_id_, config_.dimension);
      } catch (const std::exception& e) {
        // The session is left as the runtime left it; the next call may use it again.
        result = std::unexpected(
            EmbeddingError(EmbeddingError::Kind::Inference,
                           fmt::format("inference step ended abnormally: {}", e.what())));
      }
    }
    if (!result) return std::unexpected(std::move(result.error()));
    for (auto& v : result->vectors) batch.embeddings.push_back(std::move(v));
    batch.token_count += result->token_count;
  }
  batch.input_count = texts.size();
  batch.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return batch;
}

}  // namespace nolva::llm::embedding::providers::local_onnx
