#pragma once

// The knowledge base's own interfaces to the model services, and the thin
// adapters over the application's embedding providers and LLM service. Every
// part of the knowledge base embeds and completes through these, never through
// the services directly.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/embedding.hpp"

namespace nolva::llm::service {
class LlmService;
}

namespace nolva::rag::store {

// Turns texts into vectors. Calls block (a local model infers on the calling
// thread): callers on the async runtime run them on the blocking pool.
// Implementations allow concurrent calls and throw RagError on failure.
class RagEmbedder {
 public:
  virtual ~RagEmbedder() = default;
  // The width of every vector produced.
  virtual std::size_t dimension() const = 0;
  // Identifies the model; another value means stored vectors are incompatible.
  virtual std::string model_id() const = 0;
  // One vector per text, in input order.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const = 0;
  // The last vector of a one-text batch ("empty embedder result" when none).
  virtual std::vector<float> embed_one(std::string_view text) const;
};

// The model id recorded while no embedding provider is configured. Vectors are
// not built then; the planner adds only the vector stage once a model appears.
inline constexpr std::string_view kNoEmbedderModel = "none";

// Stands in while the user has not added an embedding model: every call fails
// with the Embedding kind, so retrieval falls back to the keyword index.
class NullEmbedder final : public RagEmbedder {
 public:
  explicit NullEmbedder(std::size_t dimension) : dimension_(dimension) {}
  std::size_t dimension() const override { return dimension_; }
  std::string model_id() const override { return std::string(kNoEmbedderModel); }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const override;

 private:
  std::size_t dimension_;
};

// Over one embedding provider, fixed at construction; its dimension is read once.
class EmbeddingAdapter final : public RagEmbedder {
 public:
  explicit EmbeddingAdapter(std::shared_ptr<llm::EmbeddingProvider> provider);
  // The manager's default provider at this moment; later changes of the
  // default do not affect the adapter. Throws RagError (Embedding) without one.
  static std::shared_ptr<EmbeddingAdapter> from_default(const llm::EmbeddingManager& manager);

  std::size_t dimension() const override { return dimension_; }
  // "{provider id}:{model}:{dimension}", read anew from the provider each call.
  std::string model_id() const override;
  // The whole list in one provider call; an empty list is refused ("empty batch").
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const override;

 private:
  std::shared_ptr<llm::EmbeddingProvider> provider_;
  std::size_t dimension_;
};

// The purpose of a completion; it fixes the model role and temperature.
enum class RagLlmTask : std::uint8_t {
  Extraction,  // keywords, entities and relationships: KnowledgeAnalysis at 0.1
  Answer,      // answers for the user: Chat at 0.7
  Summary,     // document summaries: Assist at 0.1
};

// Completions for the knowledge base. Failures throw RagError (Llm or the
// kind named by the implementation).
class RagLlm {
 public:
  virtual ~RagLlm() = default;
  virtual boost::asio::awaitable<std::string> complete(RagLlmTask task, std::string system_prompt,
                                                       std::string user_prompt,
                                                       std::uint32_t max_tokens) const = 0;
};

// Over the application's LLM service; every call is attributed to the caller "rag".
class LlmServiceAdapter final : public RagLlm {
 public:
  LlmServiceAdapter(std::shared_ptr<llm::service::LlmService> service, std::string account_id,
                    bool json_mode = false)
      : service_(std::move(service)), account_id_(std::move(account_id)), json_mode_(json_mode) {}

  boost::asio::awaitable<std::string> complete(RagLlmTask task, std::string system_prompt,
                                               std::string user_prompt,
                                               std::uint32_t max_tokens) const override;

 private:
  std::shared_ptr<llm::service::LlmService> service_;
  std::string account_id_;
  bool json_mode_;
};

}  // namespace nolva::rag::store
