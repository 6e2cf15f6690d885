#pragma once

// Conversions into and out of the knowledge base's one error type.

#include <string>

#include "error/app_error.hpp"
#include "llm/embedding.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {

// A record that did not read (or write) as JSON.
RagError serialization_error(std::string text);
// The embedder's failure, carrying its display text.
RagError embedding_error(const llm::EmbeddingError& e);

// At the HTTP edge errors go through rag::to_app_error (rag/vault/rag_error.hpp).
using rag::to_app_error;

}  // namespace nolva::rag::store
