#include "rag/vault/rag_error.hpp"

#include "db/sqlite.hpp"

namespace nolva::rag {
namespace {

// The frame in front of the detail.
std::string_view frame(RagError::Kind kind) {
  using K = RagError::Kind;
  switch (kind) {
    case K::Storage:
      return "Storage error: ";
    case K::NotFound:
      return "Record not found: ";
    case K::Conflict:
      return "Conflict: ";
    case K::InvalidInput:
      return "Invalid input: ";
    case K::Embedding:
      return "Embedding error: ";
    case K::Llm:
      return "LLM error: ";
    case K::Pipeline:
      return "Pipeline error: ";
    case K::Message:
      return "";
    case K::Query:
      return "Query error: ";
    case K::Vault:
      return "Vault error: ";
    case K::Job:
      return "Job error: ";
    case K::Cancelled:
      return "Cancelled";
    case K::Serialization:
      return "Serialization error: ";
    case K::Io:
      return "I/O error: ";
  }
  return "";
}

}  // namespace

// The cancelled kind shows its frame alone, whatever the detail.
RagError::RagError(Kind kind, std::string detail)
    : Error(error_kind_of(kind), kind == Kind::Cancelled ? std::string() : detail, frame(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

ErrorKind RagError::error_kind_of(Kind kind) {
  using K = RagError::Kind;
  switch (kind) {
    case K::Storage:
      return ErrorKind::Database;
    case K::NotFound:
      return ErrorKind::NotFound;
    case K::Conflict:
      return ErrorKind::Conflict;
    case K::InvalidInput:
    case K::Message:
    case K::Serialization:
      return ErrorKind::InvalidInput;
    case K::Embedding:
    case K::Llm:
      return ErrorKind::Provider;
    case K::Cancelled:
      return ErrorKind::Cancelled;
    case K::Io:
      return ErrorKind::Io;
    case K::Pipeline:
    case K::Query:
    case K::Vault:
    case K::Job:
      return ErrorKind::Internal;
  }
  return ErrorKind::Internal;
}

AppError to_app_error(const RagError& e) {
  using K = RagError::Kind;
  switch (e.kind()) {
    case K::NotFound:
      return AppError::not_found(e.detail());
    case K::Conflict:
      return AppError::conflict(e.detail());
    case K::InvalidInput:
    case K::Serialization:
    case K::Message:
      return AppError::bad_request(e.detail());
    default:
      return AppError::internal(e.what());
  }
}

RagError RagError::from_db(const db::DbError& e) {
  return e.is_constraint_violation() ? conflict(e.what()) : storage(e.what());
}

}  // namespace nolva::rag
