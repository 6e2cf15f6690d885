#include "rag/store/errors.hpp"

namespace nolva::rag::store {

RagError serialization_error(std::string text) {
  return RagError(RagError::Kind::Serialization, std::move(text));
}

RagError embedding_error(const llm::EmbeddingError& e) {
  return RagError(RagError::Kind::Embedding, e.message());
}

AppError to_app_error(const RagError& e) {
  using K = RagError::Kind;
  switch (e.kind()) {
    case K::NotFound:
      return AppError::not_found(e.detail());
    case K::Conflict:
      return AppError::conflict(e.detail());
    case K::InvalidInput:
    case K::Message:
    case K::Serialization:
      return AppError::bad_request(e.detail());
    default:
      return AppError::other(e.what());
  }
}

}  // namespace nolva::rag::store
