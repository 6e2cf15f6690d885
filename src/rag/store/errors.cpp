#include "rag/store/errors.hpp"

namespace nolva::rag::store {

RagError serialization_error(std::string text) {
  return RagError(RagError::Kind::Serialization, std::move(text));
}

RagError embedding_error(const llm::EmbeddingError& e) {
  return RagError(RagError::Kind::Embedding, e.message());
}

}  // namespace nolva::rag::store
