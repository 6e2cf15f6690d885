#include "rag/store/adapters.hpp"

#include <fmt/format.h>

#include "llm/service.hpp"
#include "rag/store/errors.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {

std::vector<float> RagEmbedder::embed_one(std::string_view text) const {
  auto batch = embed({std::string(text)});
  if (batch.empty()) throw RagError(RagError::Kind::Embedding, "empty embedder result");
  return std::move(batch.back());
}

std::vector<std::vector<float>> NullEmbedder::embed(const std::vector<std::string>&) const {
  throw RagError(RagError::Kind::Embedding, "no embedding model configured");
}

EmbeddingAdapter::EmbeddingAdapter(std::shared_ptr<llm::EmbeddingProvider> provider)
    : provider_(std::move(provider)), dimension_(provider_->config().dimension) {}

std::shared_ptr<EmbeddingAdapter> EmbeddingAdapter::from_default(
    const llm::EmbeddingManager& manager) {
  auto provider = manager.default_provider();
  if (!provider) {
    throw RagError(RagError::Kind::Embedding, "no default provider: " + provider.error().message());
  }
  return std::make_shared<EmbeddingAdapter>(std::move(*provider));
}

std::string EmbeddingAdapter::model_id() const {
  const auto c = provider_->config();
  return fmt::format("{}:{}:{}", c.id, c.model, c.dimension);
}

std::vector<std::vector<float>> EmbeddingAdapter::embed(
    const std::vector<std::string>& texts) const {
  if (texts.empty()) throw RagError::invalid_input("empty batch");
  auto batch = provider_->embed(texts);
  if (!batch) throw embedding_error(batch.error());
  return std::move(batch->embeddings);
}

boost::asio::awaitable<std::string> LlmServiceAdapter::complete(RagLlmTask task,
                                                                std::string system_prompt,
                                                                std::string user_prompt,
                                                                std::uint32_t max_tokens) const {
  using llm::instance::ModelRole;
  llm::types::InferenceConfig config;
  ModelRole role = ModelRole::KnowledgeAnalysis;
  switch (task) {
    case RagLlmTask::Extraction:
      role = ModelRole::KnowledgeAnalysis;
      config.temperature = 0.1F;
      config.json_mode = json_mode_;
      break;
    case RagLlmTask::Answer:
      role = ModelRole::Chat;
      config.temperature = 0.7F;
      break;
    case RagLlmTask::Summary:
      role = ModelRole::Assist;
      config.temperature = 0.1F;
      break;
  }
  config.max_tokens = max_tokens;
  config.disable_thinking = true;
  std::vector<llm::types::Message> messages{llm::types::Message::system(std::move(system_prompt)),
                                            llm::types::Message::user(std::move(user_prompt))};
  llm::service::CallerContext caller;
  caller.caller_kind = "rag";
  caller.account_id = account_id_;
  auto sent = service_->send(role, messages, config, std::move(caller));
  auto response = co_await std::move(sent);
  if (!response) throw RagError(RagError::Kind::Llm, response.error().display());
  co_return std::move(response->content);
}

}  // namespace nolva::rag::store
