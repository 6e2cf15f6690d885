#include "rag/vault/rag_error.hpp"

#include <fmt/format.h>

#include "db/sqlite.hpp"

namespace nolva::rag {
namespace {

std::string render(RagError::Kind kind, const std::string& d) {
  using K = RagError::Kind;
  switch (kind) {
    case K::Storage:
      return fmt::format("Storage error: {}", d);
    case K::NotFound:
      return fmt::format("Record not found: {}", d);
    case K::Conflict:
      return fmt::format("Conflict: {}", d);
    case K::InvalidInput:
      return fmt::format("Invalid input: {}", d);
    case K::Embedding:
      return fmt::format("Embedding error: {}", d);
    case K::Llm:
      return fmt::format("LLM error: {}", d);
    case K::Pipeline:
      return fmt::format("Pipeline error: {}", d);
    case K::Message:
      return d;
    case K::Query:
      return fmt::format("Query error: {}", d);
    case K::Vault:
      return fmt::format("Vault error: {}", d);
    case K::Job:
      return fmt::format("Job error: {}", d);
    case K::Cancelled:
      return "Cancelled";
    case K::Serialization:
      return fmt::format("Serialization error: {}", d);
    case K::Io:
      return fmt::format("I/O error: {}", d);
  }
  return d;
}

}  // namespace

RagError::RagError(Kind kind, std::string detail)
    : std::runtime_error(render(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

RagError RagError::from_db(const db::DbError& e) {
  return e.is_constraint_violation() ? conflict(e.what()) : storage(e.what());
}

}  // namespace nolva::rag
