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

// At the HTTP edge: not found and conflict keep their kinds; invalid input,
// plain messages and serialization become bad requests with the bare text;
// everything else is a plain message carrying the full display text.
AppError to_app_error(const RagError& e);

}  // namespace nolva::rag::store
